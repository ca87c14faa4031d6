import { flushPromises, mount } from '@vue/test-utils'
import { createMemoryHistory } from 'vue-router'
import App from '../src/App.vue'
import { createAppRouter } from '../src/router.js'

// The whole interface at a route, as the window would show it, over the fake bridge already installed.
export async function mountApp(path = '/') {
  const history = createMemoryHistory()
  const router = createAppRouter(history)
  router.push(path)
  await router.isReady()
  const wrapper = mount(App, { global: { plugins: [router] }, attachTo: document.body })
  await flushPromises()
  return { wrapper, router, history }
}

export async function settle() {
  for (let i = 0; i < 3; i++) await flushPromises()
}

// Row records as the agent sends them.
export function trigger({
  projectId = 'p1',
  triggerId = 't1',
  project = 'Project',
  name = 'Default',
  folder = '',
  enabled = false,
  status = 0,
  status_reason = '',
} = {}) {
  return { id: { projectId, triggerId }, name, project_name: project, folder, enabled, status, status_reason }
}

export function exporter({
  projectId = 'p1',
  exporterId = 'e1',
  project = 'Project',
  name = 'Default',
  folder = '',
  enabled = false,
  status = 0,
  status_reason = '',
  exportAll = true,
} = {}) {
  return {
    id: { projectId, exporterId },
    name,
    project_name: project,
    folder,
    enabled,
    status,
    status_reason,
    export_all_tasks: exportAll,
  }
}

let fileCounter = 0
export function fileRow(overrides = {}) {
  fileCounter++
  const file = overrides.file ?? `file-${fileCounter}.pdf`
  return {
    file,
    path: `/watched/processing/${file}`,
    projectName: 'Invoices',
    triggerName: 'Default',
    hasTask: true,
    taskId: `task${fileCounter}`,
    taskCreatedAt: new Date(Date.now() - 2 * 3600 * 1000).toISOString(),
    taskState: 'Processing',
    isError: false,
    isCompleted: false,
    stage: 'in-progress',
    ...overrides,
  }
}
