import { describe, expect, it, vi } from 'vitest'
import { createFakeBridge, deferred } from './fakeBridge.js'
import { exporter, mountApp, settle, trigger } from './mountApp.js'

const existing = new Set(['/data/in', '/data/out', '/data/file.txt'])

function agent(options) {
  return createFakeBridge(options)
    .answer('IsLoggedIn', true)
    .answer('GetTriggers', [])
    .answer('GetExporters', [])
    .answer('DirectoryExists', (path) => existing.has(path))
    .answer('SaveTrigger', null)
    .answer('SaveExporter', null)
}

async function openTriggerEditor(bridge, record) {
  bridge.answer('GetTrigger', record)
  const app = await mountApp(`/triggers/${record.id.projectId}/${record.id.triggerId}`)
  return { ...app, field: app.wrapper.find('input#folder') }
}

const message = (wrapper) => wrapper.find('#folder-error').exists() ? wrapper.find('#folder-error').text() : ''

// A keystroke: the input event alone (setValue would also commit).
async function type(field, value) {
  field.element.value = value
  await field.trigger('input')
  await settle()
}

async function commit(field, value) {
  await type(field, value)
  await field.trigger('change')
  await settle()
}

describe('trigger editor', () => {
  it('shows the record read-only with the folder focused', async () => {
    const bridge = agent()
    const { wrapper, field } = await openTriggerEditor(bridge, trigger({ project: 'Acme', name: 'Invoices', folder: '/data/in', enabled: false }))
    expect(bridge.callsOf('GetTrigger')).toEqual([['p1', 't1']])
    expect(wrapper.find('#project').element.value).toBe('Acme')
    expect(wrapper.find('#project').attributes('readonly')).toBeDefined()
    expect(wrapper.find('#name').element.value).toBe('Invoices')
    expect(field.element.value).toBe('/data/in')
    expect(field.attributes('spellcheck')).toBe('false')
    expect(document.activeElement).toBe(field.element)
    expect(wrapper.text()).toContain('The folder that contains the files to be processed.')
    expect(wrapper.find('main a[href="#/triggers"]').text()).toBe('Back to Triggers')
  })

  it('a trigger without a folder: Save asks for one; after choosing one it is saved switched on', async () => {
    const bridge = agent().answer('SelectFolder', '/data/in')
    const { wrapper, router } = await openTriggerEditor(bridge, trigger({ folder: '', enabled: false }))
    await wrapper.find('form').trigger('submit')
    await settle()
    expect(message(wrapper)).toBe('Please select a folder.')
    expect(wrapper.find('input#folder').attributes('aria-invalid')).toBe('true')
    expect(bridge.callsOf('SaveTrigger')).toEqual([])

    await wrapper.find('button[type=button]:not([role])').trigger('click') // Select folder
    await settle()
    expect(wrapper.find('input#folder').element.value).toBe('/data/in')
    expect(message(wrapper)).toBe('')
    await wrapper.find('form').trigger('submit')
    await settle()
    expect(bridge.callsOf('SaveTrigger')).toEqual([[trigger({ folder: '/data/in', enabled: true })]])
    expect(router.currentRoute.value.path).toBe('/triggers')
  })

  it('a trigger that has a folder keeps its enabled flag', async () => {
    const bridge = agent()
    const { wrapper } = await openTriggerEditor(bridge, trigger({ folder: '/data/in', enabled: false }))
    await wrapper.find('form').trigger('submit')
    await settle()
    expect(bridge.callsOf('SaveTrigger')).toEqual([[trigger({ folder: '/data/in', enabled: false })]])
  })

  it.each([
    ['an empty path', '', 'Please select a folder.'],
    ['a missing folder', '/nope', 'Folder /nope does not exist. Please select another folder.'],
    ['a regular file', '/data/file.txt', ''],
    ['an existing folder', '/data/out', ''],
  ])('committing %s', async (_, path, text) => {
    const { wrapper, field } = await openTriggerEditor(agent(), trigger({ folder: '/data/in' }))
    await commit(field, path)
    expect(message(wrapper)).toBe(text)
    expect(field.attributes('aria-invalid')).toBe(text ? 'true' : 'false')
  })

  it('checks on every keystroke only while a message shows, so correcting the path clears it', async () => {
    const bridge = agent()
    const { wrapper, field } = await openTriggerEditor(bridge, trigger({ folder: '' }))
    await type(field, '/data/o')
    expect(bridge.callsOf('DirectoryExists')).toEqual([])
    await field.trigger('change')
    await settle()
    expect(message(wrapper)).toBe('Folder /data/o does not exist. Please select another folder.')
    await type(field, '/data/ou')
    expect(message(wrapper)).toBe('Folder /data/ou does not exist. Please select another folder.')
    await type(field, '/data/out')
    expect(message(wrapper)).toBe('')
    expect(bridge.callsOf('DirectoryExists')).toEqual([['/data/o'], ['/data/ou'], ['/data/out']])
  })

  it('only the latest check counts when checks finish out of order', async () => {
    const slow = deferred()
    const bridge = agent()
    const { wrapper, field } = await openTriggerEditor(bridge, trigger({ folder: '' }))
    bridge.answer('DirectoryExists', (path) => (path === '/nope' ? slow.promise : existing.has(path)))
    await commit(field, '/nope')
    await commit(field, '/data/in')
    slow.resolve(false)
    await settle()
    expect(message(wrapper)).toBe('')
  })

  it('a cancelled folder dialog leaves the value and the message alone', async () => {
    const bridge = agent().answer('SelectFolder', '')
    const { wrapper, field } = await openTriggerEditor(bridge, trigger({ folder: '' }))
    await commit(field, '/nope')
    await wrapper.find('button[type=button]:not([role])').trigger('click')
    await settle()
    expect(field.element.value).toBe('/nope')
    expect(message(wrapper)).toBe('Folder /nope does not exist. Please select another folder.')
  })

  it('a failing folder dialog reaches only the console', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {})
    const bridge = agent().fail('SelectFolder', 'no display')
    const { wrapper, field } = await openTriggerEditor(bridge, trigger({ folder: '/data/in' }))
    await wrapper.find('button[type=button]:not([role])').trigger('click')
    await settle()
    expect(errors).toHaveBeenCalled()
    expect(field.element.value).toBe('/data/in')
    expect(message(wrapper)).toBe('')
  })

  it('a failing save stays in the editor with its values', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {})
    const bridge = agent().fail('SaveTrigger', 'Trigger not found')
    const { wrapper, router, field } = await openTriggerEditor(bridge, trigger({ folder: '' }))
    await commit(field, '/data/out')
    await wrapper.find('form').trigger('submit')
    await settle()
    expect(errors).toHaveBeenCalled()
    expect(router.currentRoute.value.path).toBe('/triggers/p1/t1')
    expect(field.element.value).toBe('/data/out')
    expect(wrapper.find('[role=alert]').exists()).toBe(false)
  })

  it.each([
    ['the folder is checked', 'DirectoryExists'],
    ['the record is sent', 'SaveTrigger'],
  ])('Save ignores further clicks while %s, and works again once a save failed', async (_, held) => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {})
    const bridge = agent()
    const { wrapper, router } = await openTriggerEditor(bridge, trigger({ folder: '/data/in' }))
    const pending = deferred()
    bridge.answer(held, () => pending.promise)
    const save = wrapper.find('button[type=submit]')
    await wrapper.find('form').trigger('submit')
    await wrapper.find('form').trigger('submit')
    await settle()
    expect(save.attributes('disabled')).toBeDefined()
    await wrapper.find('form').trigger('submit')
    await settle()
    expect(bridge.callsOf(held)).toHaveLength(1)
    // The save in flight fails.
    if (held === 'DirectoryExists') {
      bridge.fail('SaveTrigger', 'Trigger not found')
      pending.resolve(true)
    } else {
      pending.reject(new Error('Trigger not found'))
    }
    await settle()
    expect(bridge.callsOf('SaveTrigger')).toHaveLength(1)
    expect(router.currentRoute.value.path).toBe('/triggers/p1/t1')
    expect(save.attributes('disabled')).toBeUndefined()
    bridge.answer('DirectoryExists', true).answer('SaveTrigger', null)
    await wrapper.find('form').trigger('submit')
    await settle()
    expect(bridge.callsOf('SaveTrigger')).toHaveLength(2)
    expect(router.currentRoute.value.path).toBe('/triggers')
    expect(errors).toHaveBeenCalledTimes(1)
  })

  it('Cancel returns to the list without saving', async () => {
    const bridge = agent()
    const { wrapper, router, field } = await openTriggerEditor(bridge, trigger({ folder: '/data/in' }))
    await commit(field, '/data/out')
    const cancel = wrapper.findAll('button').find((b) => b.text() === 'Cancel')
    await cancel.trigger('click')
    await settle()
    expect(router.currentRoute.value.path).toBe('/triggers')
    expect(bridge.callsOf('SaveTrigger')).toEqual([])
  })

  it('a failing load shows the error panel', async () => {
    const bridge = agent().fail('GetTrigger', 'bad id')
    const { wrapper } = await mountApp('/triggers/x/y')
    expect(wrapper.find('[role=alert] h3').text()).toBe('There was an error loading the selected trigger')
    expect(wrapper.find('[role=alert]').text()).toContain('bad id')
    expect(bridge.callsOf('GetTrigger')).toEqual([['x', 'y']])
  })

  it('in a browser there is no Select folder button and the typed path is checked the same way', async () => {
    const bridge = agent({ canSelectFolder: false })
    const { wrapper, field } = await openTriggerEditor(bridge, trigger({ folder: '' }))
    expect(wrapper.findAll('button').map((b) => b.text())).not.toContain('Select folder')
    await commit(field, '/nope')
    expect(message(wrapper)).toBe('Folder /nope does not exist. Please select another folder.')
    await commit(field, '/data/in')
    await wrapper.find('form').trigger('submit')
    await settle()
    expect(bridge.callsOf('SaveTrigger')).toEqual([[trigger({ folder: '/data/in', enabled: true })]])
  })
})

describe('exporter editor', () => {
  it.each([
    ['export_all_tasks false ticks the box; unticking sends true', false, true, true],
    ['export_all_tasks true leaves it unticked; ticking sends false', true, false, false],
  ])('%s', async (_, exportAll, ticked, sent) => {
    const bridge = agent().answer('GetExporter', exporter({ folder: '/data/out', enabled: true, exportAll }))
    const { wrapper, router } = await mountApp('/exporters/p1/e1')
    expect(bridge.callsOf('GetExporter')).toEqual([['p1', 'e1']])
    const box = wrapper.find('#only-own-tasks')
    expect(wrapper.find('label[for=only-own-tasks]').text()).toBe('Only export tasks created by this agent')
    expect(box.element.checked).toBe(ticked)
    await box.setValue(!ticked)
    await wrapper.find('form').trigger('submit')
    await settle()
    expect(bridge.callsOf('SaveExporter')).toEqual([[exporter({ folder: '/data/out', enabled: true, exportAll: sent })]])
    expect(router.currentRoute.value.path).toBe('/exporters')
  })

  it('has its own texts', async () => {
    agent().fail('GetExporter', 'gone')
    const { wrapper } = await mountApp('/exporters/p1/e1')
    expect(wrapper.find('h1').text()).toBe('Exporter')
    expect(wrapper.find('main a[href="#/exporters"]').text()).toBe('Back to Exporters')
    expect(wrapper.find('[role=alert] h3').text()).toBe('There was an error loading the selected exporter')
  })
})
