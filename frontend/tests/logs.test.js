import { describe, expect, it, vi } from 'vitest'
import { createFakeBridge } from './fakeBridge.js'
import { mountApp, settle } from './mountApp.js'

const twoDaysAgo = () => new Date(Date.now() - 2 * 24 * 3600 * 1000 - 60_000).toISOString()

function event(eventType, info = {}, id = 'ev1') {
  const member = {
    'trigger-success': 'triggerSuccessInfo',
    'trigger-error': 'triggerErrorInfo',
    'exporter-success': 'exporterSuccessInfo',
    'exporter-error': 'exporterErrorInfo',
  }[eventType]
  return {
    id,
    time: twoDaysAgo(),
    eventType,
    [member]: { projectName: 'Acme', triggerName: 'Default', exporterName: 'Out', folder: '/data', ...info },
  }
}

function agent(events) {
  return createFakeBridge().answer('IsLoggedIn', true).answer('GetEvents', events)
}

const cells = (row) => row.findAll('td').map((c) => c.text())

describe('log list', () => {
  it.each([
    ['null', null],
    ['an empty list', []],
  ])('with %s from the agent says there are no logs yet', async (_, answer) => {
    agent(answer)
    const { wrapper } = await mountApp('/logs')
    expect(wrapper.text()).toContain('No logs yet!')
    expect(wrapper.find('table').exists()).toBe(false)
  })

  it('lists the events in the order received, each cell linking to the entry', async () => {
    agent([
      event('trigger-error', { file: 'scan.pdf', error: 'upload refused' }, 'a1'),
      event('trigger-success', { file: 'ok.pdf', taskId: 'T9' }, 'a2'),
      event('exporter-success', { taskId: 'T9', files: [] }, 'a3'),
      event('exporter-error', { taskId: 'T8', files: [], error: 'x' }, 'a4'),
    ])
    const { wrapper } = await mountApp('/logs')
    expect(wrapper.findAll('th').map((h) => h.text())).toEqual(['Result', 'Source', 'Description', 'File', 'Task', 'Date'])
    const rows = wrapper.findAll('tbody tr[data-row]')
    expect(rows.map(cells)).toEqual([
      ['Error', 'Trigger', 'Failed to create task', 'scan.pdf', '', '2 days ago'],
      ['Success', 'Trigger', 'Created task from file', 'ok.pdf', 'T9', '2 days ago'],
      ['Success', 'Exporter', 'Exported task results to files', '', 'T9', '2 days ago'],
      ['Error', 'Exporter', 'Failed to export task results', '', 'T8', '2 days ago'],
    ])
    expect(rows[0].findAll('a').map((a) => a.attributes('href'))).toEqual(Array(6).fill('#/logs/a1'))
    expect(rows[0].find('i').classes()).toEqual(expect.arrayContaining(['fa', 'fa-circle-exclamation']))
    expect(rows[1].find('i').classes()).toEqual(expect.arrayContaining(['fa', 'fa-circle-check']))
  })

  it('refreshes every 5 seconds until it is left and keeps a failure shown', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] })
    const bridge = agent(null).answer('GetTriggers', [])
    const { wrapper, router } = await mountApp('/logs')
    bridge.answer('GetEvents', [event('trigger-success', { file: 'first.pdf', taskId: 'T1' })])
    vi.advanceTimersByTime(5_000)
    await settle()
    expect(wrapper.text()).toContain('first.pdf')
    bridge.fail('GetEvents', 'database is locked')
    vi.advanceTimersByTime(5_000)
    await settle()
    expect(wrapper.find('[role=alert] h3').text()).toBe('There was an error loading logs')
    bridge.answer('GetEvents', null)
    vi.advanceTimersByTime(5_000)
    await settle()
    expect(wrapper.find('[role=alert]').text()).toContain('database is locked')
    await router.push('/triggers')
    await settle()
    const count = bridge.callsOf('GetEvents').length
    vi.advanceTimersByTime(30_000)
    await settle()
    expect(bridge.callsOf('GetEvents')).toHaveLength(count)
  })
})

describe('log entry', () => {
  async function openEntry(ev) {
    const bridge = createFakeBridge().answer('IsLoggedIn', true).answer('GetEvent', ev)
    const app = await mountApp(`/logs/${ev.id}`)
    const items = app.wrapper.findAll('dl > div').map((d) => ({
      label: d.find('dt').text(),
      value: d.find('dd').text(),
      full: d.classes().includes('sm:col-span-2'),
      mono: d.find('dd').classes().includes('font-mono'),
      list: d.find('ul').exists() ? d.findAll('li').map((li) => [li.find('i').classes().find((c) => c.startsWith('fa-file')), li.text()]) : null,
    }))
    return { bridge, ...app, items }
  }

  it('a failed upload shows its error text and the time in full with the relative phrase', async () => {
    const ev = event('trigger-error', { file: 'scan.pdf', error: 'upload refused: too large' })
    const { bridge, items, wrapper } = await openEntry(ev)
    expect(bridge.callsOf('GetEvent')).toEqual([['ev1']])
    expect(items.map((i) => [i.label, i.full, i.mono])).toEqual([
      ['Project', false, false],
      ['Trigger', false, false],
      ['Description', false, false],
      ['Time', false, false],
      ['Folder', true, true],
      ['File', true, true],
      ['Error', true, false],
    ])
    expect(items.find((i) => i.label === 'Error').value).toBe('upload refused: too large')
    expect(items.find((i) => i.label === 'Description').value).toBe('Failed to create task')
    expect(items.find((i) => i.label === 'Time').value).toMatch(/^\w+ \d{1,2}, \d{4}.*\d{1,2}:\d{2}:\d{2}.* \w+ \(2 days ago\)$/)
    expect(wrapper.find('main a[href="#/logs"]').text()).toBe('Back to Logs')
  })

  it.each([
    ['a successful export with no files shows the label without a list', 'exporter-success', [], null],
    ['a failed export with no files shows the empty list', 'exporter-error', [], []],
    [
      'a successful export lists its files with their icons',
      'exporter-success',
      ['report.PDF', 'data.csv', 'notes.txt', 'result.xml', 'image.png'],
      [
        ['fa-file-pdf', 'report.PDF'],
        ['fa-file-csv', 'data.csv'],
        ['fa-file-txt', 'notes.txt'],
        ['fa-file-code', 'result.xml'],
        ['fa-file', 'image.png'],
      ],
    ],
  ])('%s', async (_, eventType, files, list) => {
    const { items } = await openEntry(event(eventType, { taskId: 'T1', files, error: 'refused' }))
    const created = items.find((i) => i.label === 'Files created')
    expect(created.list).toEqual(list)
    expect(items.find((i) => i.label === 'Task')).toMatchObject({ value: 'T1', mono: true, full: false })
  })

  it('a failing load shows the error panel', async () => {
    createFakeBridge().answer('IsLoggedIn', true).fail('GetEvent', 'Event not found')
    const { wrapper } = await mountApp('/logs/zzz')
    expect(wrapper.find('[role=alert] h3').text()).toBe('There was an error loading logs')
    expect(wrapper.find('[role=alert]').text()).toContain('Event not found')
  })
})
