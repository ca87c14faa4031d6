// A fake agent behind the window transport of the web interface, for the render benchmark and the screenshots.
// Injected into the page before its scripts run (page.addInitScript with a config object): it stands in for the
// desktop window's script message handler and answers every operation from generated data, passing each answer
// through JSON text as the native side does.
// eslint-disable-next-line no-unused-vars
function installFakeAgent(config) {
  const now = Date.now()
  const minute = 60 * 1000
  const iso = (ms) => new Date(ms).toISOString()
  const projects = ['Invoices', 'Purchase orders', 'Receipts', 'Contracts']

  const triggers = [
    { id: { projectId: 'p1', triggerId: 't1' }, name: 'Default', project_name: 'Invoices', folder: '/srv/scans/invoices', enabled: true, status: 1 },
    { id: { projectId: 'p2', triggerId: 't2' }, name: 'Default', project_name: 'Purchase orders', folder: '/srv/scans/orders', enabled: true, status: 3 },
    { id: { projectId: 'p3', triggerId: 't3' }, name: 'Mailroom', project_name: 'Receipts', folder: '/srv/scans/receipts', enabled: false, status: 0 },
    { id: { projectId: 'p4', triggerId: 't4' }, name: 'Default', project_name: 'Contracts', folder: '', enabled: false, status: 0 },
    { id: { projectId: 'p3', triggerId: 't5' }, name: 'Default', project_name: 'Receipts', folder: '/srv/scans/receipts-2', enabled: true, status: 0 },
  ]
  const exporters = [
    { id: { projectId: 'p1', exporterId: 'e1' }, name: 'Default', project_name: 'Invoices', folder: '/srv/results/invoices', enabled: true, status: 1, export_all_tasks: false },
    { id: { projectId: 'p2', exporterId: 'e2' }, name: 'CSV export', project_name: 'Purchase orders', folder: '/srv/results/orders', enabled: false, status: 0, export_all_tasks: true },
    { id: { projectId: 'p4', exporterId: 'e3' }, name: 'Default', project_name: 'Contracts', folder: '', enabled: false, status: 0, export_all_tasks: true },
  ]

  const states = [
    ['Completed', false, true],
    ['Processing', false, false],
    ['Waiting for export', false, false],
    ['Error (failed)', true, false],
    ['Pending', false, false],
    ['Queued', false, false],
    ['Error (timed-out)', true, false],
  ]
  const extensions = ['pdf', 'png', 'jpg', 'tiff', 'pdf']
  const files = []
  for (let i = 0; i < config.files; i++) {
    const [taskState, isError, isCompleted] = states[i % states.length]
    const project = projects[i % 2]
    const file = `${project === 'Invoices' ? 'invoice' : 'order'}-${String(100000 + i)}.${extensions[i % extensions.length]}`
    const pending = taskState === 'Pending'
    files.push({
      file,
      path: `/srv/scans/${project === 'Invoices' ? 'invoices' : 'orders'}/processing/${file}`,
      projectName: project,
      triggerName: 'Default',
      hasTask: !pending,
      taskId: pending ? '' : `Tk${(i * 7919).toString(36).padStart(20, 'x')}`,
      taskCreatedAt: pending ? '0001-01-01T00:00:00Z' : iso(now - (i % 500) * 7 * minute - 30 * 1000),
      taskState,
      isError,
      isCompleted,
    })
  }

  const events = []
  for (let i = 0; i < config.events; i++) {
    const kind = i % 9
    const time = iso(now - i * 3 * minute - 20 * 1000)
    const id = `Ev${i.toString(36).padStart(20, '0')}`
    const file = `invoice-${200000 + i}.pdf`
    const taskId = `Tk${(i * 104729).toString(36).padStart(20, 'x')}`
    if (kind === 4) {
      events.push({ id, time, eventType: 'trigger-error', triggerErrorInfo: { projectName: 'Invoices', triggerName: 'Default', folder: '/srv/scans/invoices', file, error: 'Upload refused: the file is larger than 50 MB' } })
    } else if (kind === 7) {
      events.push({ id, time, eventType: 'exporter-error', exporterErrorInfo: { projectName: 'Purchase orders', exporterName: 'CSV export', taskId, folder: '/srv/results/orders', files: [], error: 'open /srv/results/orders/2026: permission denied' } })
    } else if (kind % 3 === 2) {
      events.push({ id, time, eventType: 'exporter-success', exporterSuccessInfo: { projectName: 'Invoices', exporterName: 'Default', taskId, folder: '/srv/results/invoices', files: [`${taskId}/result.json`, `${taskId}/summary.csv`, `${taskId}/invoice.pdf`, `${taskId}/notes.txt`, `${taskId}/data.xml`] } })
    } else {
      events.push({ id, time, eventType: 'trigger-success', triggerSuccessInfo: { projectName: 'Invoices', triggerName: 'Default', folder: '/srv/scans/invoices', file, taskId } })
    }
  }

  const existing = new Set(['/srv/scans/invoices', '/srv/scans/orders', '/srv/scans/receipts', '/srv/results/invoices', '/srv/results/orders'])
  const operations = {
    IsLoggedIn: () => config.signedIn,
    RetrieveKey: () => null,
    InitServices: () => null,
    GetTriggers: () => (config.noTriggers ? [] : triggers),
    GetTrigger: (p, t) => {
      const found = triggers.find((x) => x.id.projectId === p && x.id.triggerId === t)
      if (!found) throw new Error('Trigger not found')
      return found
    },
    SaveTrigger: () => null,
    GetExporters: () => exporters,
    GetExporter: (p, e) => {
      const found = exporters.find((x) => x.id.projectId === p && x.id.exporterId === e)
      if (!found) throw new Error('Exporter not found')
      return found
    },
    SaveExporter: () => null,
    GetFileTaskStates: () => {
      if (config.failStatus) throw new Error('GetFileTaskStates error: database is locked')
      return files
    },
    ReprocessFiles: () => null,
    GetEvents: () => (events.length ? events : null),
    GetEvent: (id) => {
      const found = events.find((e) => e.id === id)
      if (!found) throw new Error('Event not found')
      return found
    },
    SelectFolder: () => '',
    DirectoryExists: (path) => existing.has(path),
  }

  window.webkit = {
    messageHandlers: {
      bridge: {
        postMessage({ id, operation, arguments: args }) {
          if (config.hang === operation) return
          setTimeout(() => {
            let ok = true
            let value
            const start = performance.now()
            try {
              // Through JSON text, as the native side answers with a script literal.
              value = JSON.parse(JSON.stringify(operations[operation](...args) ?? null))
            } catch (e) {
              ok = false
              value = e.message
            }
            // For the benchmark: when each answer reached the page and what reading it cost.
            window.__nolvoAnswers = window.__nolvoAnswers || {}
            window.__nolvoAnswers[operation] = { read: performance.now() - start, at: performance.now() }
            window.__nolvoBridge.resolve(id, ok, value)
          }, 0)
        },
      },
    },
  }
  if (config.renderEveryRow) window.__nolvoRenderEveryRow = true
}
