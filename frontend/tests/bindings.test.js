import { describe, expect, it, vi } from 'vitest'
import { exporterKind, triggerKind } from '../src/bindings.js'
import { createFakeBridge, deferred } from './fakeBridge.js'
import { exporter, mountApp, settle, trigger } from './mountApp.js'

function agent() {
  return createFakeBridge().answer('IsLoggedIn', true).answer('SaveTrigger', null).answer('SaveExporter', null)
}

const rows = (wrapper, kind = 'trigger') => wrapper.findAll(`[data-testid=${kind}-row]`)

describe('second line of a list row', () => {
  it.each([
    ['no folder', trigger({ folder: '', enabled: true, status: 1 }), undefined, 'Click here to select a folder', false],
    ['not enabled', trigger({ folder: '/in', enabled: false, status: 1 }), 'fa-circle-info', 'Not watching /in', false],
    ['running', trigger({ folder: '/in', enabled: true, status: 1 }), 'fa-circle-check', 'Watching for files in /in', true],
    ['waiting for the lock', trigger({ folder: '/in', enabled: true, status: 3 }), 'fa-lock', 'Another instance of File System Agent is watching folder /in', false],
    ['idle', trigger({ folder: '/in', enabled: true, status: 0 }), 'fa-circle-exclamation', 'Stopped /in', false],
    ['stopping', trigger({ folder: '/in', enabled: true, status: 2 }), 'fa-circle-exclamation', 'Stopped /in', false],
    ['waiting for its folder', trigger({ folder: '/in', enabled: true, status: 4, status_reason: "the folder '/in' is not mounted" }), 'fa-circle-exclamation', "Waiting for folder /in: the folder '/in' is not mounted", false],
  ])('trigger %s', async (_, item, icon, text, green) => {
    agent().answer('GetTriggers', [item])
    const { wrapper } = await mountApp('/triggers')
    const line = wrapper.find('[data-testid=binding-state]')
    expect(line.text().replace(/\s+/g, ' ')).toBe(text)
    expect(line.find('i').exists() ? line.find('i').classes() : undefined).toEqual(icon ? expect.arrayContaining([icon]) : undefined)
    expect(line.classes().includes('text-green-700')).toBe(green)
  })

  it.each([
    ['no folder', exporter({ folder: '', enabled: true }), undefined, 'Select a folder and enable this exporter'],
    ['not enabled', exporter({ folder: '/out', enabled: false }), 'fa-circle-info', 'Not exporting files to /out'],
    ['enabled and idle', exporter({ folder: '/out', enabled: true, status: 0 }), 'fa-circle-check', 'Exporting files to /out'],
    ['enabled and running', exporter({ folder: '/out', enabled: true, status: 1 }), 'fa-circle-check', 'Exporting files to /out'],
    ['waiting for its folder', exporter({ folder: '/out', enabled: true, status: 4, status_reason: 'statfs /out: transport endpoint is not connected' }), 'fa-circle-exclamation', 'Waiting for folder /out: statfs /out: transport endpoint is not connected'],
  ])('exporter %s', async (_, item, icon, text) => {
    agent().answer('GetExporters', [item])
    const { wrapper } = await mountApp('/exporters')
    const line = wrapper.find('[data-testid=binding-state]')
    expect(line.text().replace(/\s+/g, ' ')).toBe(text)
    if (icon) expect(line.find('i').classes()).toContain(icon)
  })
})

describe('list', () => {
  it('orders by project then name, case-insensitively, and names only triggers other than Default', async () => {
    agent().answer('GetTriggers', [
      trigger({ project: 'Beta', name: 'Default', triggerId: 'a' }),
      trigger({ project: 'alpha', name: 'zeta', triggerId: 'b' }),
      trigger({ project: 'alpha', name: 'Invoices', triggerId: 'c' }),
    ])
    const { wrapper } = await mountApp('/')
    expect(rows(wrapper).map((r) => r.find('p').text().replace(/\s+/g, ' '))).toEqual([
      'alpha (invoices)',
      'alpha (zeta)',
      'Beta',
    ])
    expect(rows(wrapper).map((r) => r.find('a').attributes('href'))).toEqual([
      '#/triggers/p1/c',
      '#/triggers/p1/b',
      '#/triggers/p1/a',
    ])
  })

  it.each([
    ['no folder', { folder: '' , enabled: true}, 'false', 'true', 'Select a folder to enable'],
    ['enabled', { folder: '/in', enabled: true }, 'true', 'false', 'Click to disable'],
    ['disabled', { folder: '/in', enabled: false }, 'false', 'false', 'Click to enable'],
  ])('the switch of a trigger with %s', async (_, fields, checked, disabled, title) => {
    agent().answer('GetTriggers', [trigger({ project: 'Acme', ...fields })])
    const { wrapper } = await mountApp('/')
    const toggle = wrapper.find('#toggle-Acme')
    expect(toggle.attributes()).toMatchObject({ 'aria-checked': checked, 'aria-disabled': disabled, title })
  })

  it('switching sends the whole record at once, without opening the editor or reloading', async () => {
    const bridge = agent().answer('GetTriggers', [trigger({ project: 'Acme', folder: '/in', enabled: false, status: 0 })])
    const { wrapper, router } = await mountApp('/')
    await wrapper.find('#toggle-Acme').trigger('click')
    await settle()
    expect(bridge.callsOf('SaveTrigger')).toEqual([[trigger({ project: 'Acme', folder: '/in', enabled: true, status: 0 })]])
    expect(wrapper.find('#toggle-Acme').attributes('aria-checked')).toBe('true')
    expect(router.currentRoute.value.path).toBe('/')
    expect(bridge.callsOf('GetTriggers')).toHaveLength(1)
  })

  it('a disabled switch does nothing', async () => {
    const bridge = agent().answer('GetTriggers', [trigger({ project: 'Acme', folder: '' })])
    const { wrapper } = await mountApp('/')
    await wrapper.find('#toggle-Acme').trigger('click')
    await settle()
    expect(bridge.callsOf('SaveTrigger')).toEqual([])
    expect(wrapper.find('#toggle-Acme').attributes('aria-checked')).toBe('false')
  })

  it('a failing save reaches only the console and the switch keeps its new position', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {})
    agent().answer('GetExporters', [exporter({ project: 'Acme', folder: '/out', enabled: true })]).fail('SaveExporter', 'disk full')
    const { wrapper } = await mountApp('/exporters')
    await wrapper.find('#toggle-Acme').trigger('click')
    await settle()
    expect(errors).toHaveBeenCalled()
    expect(wrapper.find('#toggle-Acme').attributes('aria-checked')).toBe('false')
    expect(wrapper.find('[role=alert]').exists()).toBe(false)
  })

  it('the trigger list reloads on every triggersUpdated until it is left; the exporter list never listens', async () => {
    const bridge = agent()
      .answer('GetTriggers', [trigger({ project: 'Acme', folder: '/in', enabled: true, status: 3 })])
      .answer('GetExporters', [])
    const { wrapper, router } = await mountApp('/')
    expect(wrapper.text()).toContain('Another instance of File System Agent is watching folder')
    bridge.answer('GetTriggers', [trigger({ project: 'Acme', folder: '/in', enabled: true, status: 1 })])
    bridge.emit('triggersUpdated')
    await settle()
    expect(wrapper.text()).toContain('Watching for files in')
    await router.push('/exporters')
    await settle()
    expect(bridge.listenerCount('triggersUpdated')).toBe(0)
    bridge.emit('triggersUpdated')
    await settle()
    expect(bridge.callsOf('GetTriggers')).toHaveLength(2)
    expect(bridge.callsOf('GetExporters')).toHaveLength(1)
  })

  it('once a load failed the error panel stays, even when a later reload succeeds', async () => {
    const bridge = agent().fail('GetTriggers', 'not signed in')
    const { wrapper } = await mountApp('/')
    expect(wrapper.find('[role=alert]').text()).toContain('There was an error loading projects')
    expect(wrapper.find('[role=alert]').text()).toContain('not signed in')
    bridge.answer('GetTriggers', [trigger()])
    bridge.emit('triggersUpdated')
    await settle()
    expect(wrapper.find('[role=alert]').exists()).toBe(true)
  })

  it('an older answer never replaces a newer one', async () => {
    const bridge = agent()
    const first = deferred()
    bridge.answer('GetTriggers', () => first.promise)
    const { wrapper } = await mountApp('/')
    bridge.answer('GetTriggers', [trigger({ project: 'New', folder: '/in', enabled: true, status: 1 })])
    bridge.emit('triggersUpdated')
    await settle()
    first.resolve([trigger({ project: 'Old' })])
    await settle()
    expect(rows(wrapper).map((r) => r.find('p').text())).toEqual(['New'])
  })

  it.each([
    [triggerKind, '/triggers', 'GetTriggers', "You don't have any projects yet.", 'Add a project and return here to select a folder that it will run on.', 'fa-square-bolt'],
    [exporterKind, '/exporters', 'GetExporters', "You don't have any exporters yet.", 'Add a file exporter to your project and return here to select a folder that it will export to.', 'fa-cloud-arrow-down'],
  ])('an empty $name list', async (kind, path, operation, title, text, icon) => {
    agent().answer(operation, [])
    const { wrapper } = await mountApp(path)
    const empty = wrapper.find('[data-testid=empty-state]')
    expect(empty.find('h2').text()).toBe(title)
    expect(empty.find('p').text().replace(/\s+/g, ' ')).toBe(text)
    expect(empty.find('i').classes()).toEqual(expect.arrayContaining(['fa-duotone', icon]))
    expect(wrapper.find('h1').text()).toBe(kind.listTitle)
  })

  it.each([
    ['/triggers', 'GetTriggers', 'There was an error loading projects'],
    ['/exporters', 'GetExporters', 'There was an error loading exporters'],
  ])('%s load failure', async (path, operation, title) => {
    agent().fail(operation, 'boom')
    const { wrapper } = await mountApp(path)
    expect(wrapper.find('[role=alert] h3').text()).toBe(title)
    expect(wrapper.find('[role=alert]').text()).toContain('boom')
  })

  it('keeps the page text invisible while loading', async () => {
    const pending = deferred()
    agent().answer('GetTriggers', () => pending.promise)
    const { wrapper } = await mountApp('/')
    expect(wrapper.find('[role=status]').exists()).toBe(true)
    expect(wrapper.find('h1 + p').classes()).toContain('invisible')
    pending.resolve([])
    await settle()
    expect(wrapper.find('h1 + p').classes()).not.toContain('invisible')
  })
})
