import { describe, expect, it, vi } from 'vitest'
import { SETTINGS_KEY } from '../src/settings.js'
import { createFakeBridge, deferred } from './fakeBridge.js'
import { fileRow, mountApp, settle } from './mountApp.js'

function agent(rows) {
  return createFakeBridge().answer('IsLoggedIn', true).answer('GetFileTaskStates', rows).answer('ReprocessFiles', null)
}

const processing = (o = {}) => fileRow({ taskState: 'Processing', ...o })
const completed = (o = {}) => fileRow({ taskState: 'Completed', isCompleted: true, stage: 'completed', ...o })
const failedRow = (o = {}) => fileRow({ taskState: 'Error (failed)', isError: true, stage: 'failed', ...o })

const fileNames = (wrapper) => wrapper.findAll('tbody tr[data-row]').map((r) => r.findAll('td').at(-3).text())
const filter = (wrapper, label) => wrapper.findAll('[role=group] button').find((b) => b.text() === label)

describe('status screen', () => {
  it('with no files says so and shows no filter bar', async () => {
    agent([])
    const { wrapper } = await mountApp('/status')
    expect(wrapper.text()).toContain('No files have been processed yet.')
    expect(wrapper.find('[role=group]').exists()).toBe(false)
  })

  it('by default hides completed files and shows the others, and says it updates itself', async () => {
    agent([processing({ file: 'a.pdf' }), completed({ file: 'b.pdf' }), failedRow({ file: 'c.pdf' })])
    const { wrapper } = await mountApp('/status')
    expect(fileNames(wrapper)).toEqual(['a.pdf', 'c.pdf'])
    expect(wrapper.text()).toContain('Automatically updates every 10 seconds')
    expect(filter(wrapper, 'Processing').attributes()).toMatchObject({ 'aria-pressed': 'true', title: 'Hide files that are being processed' })
    expect(filter(wrapper, 'Completed').attributes()).toMatchObject({ 'aria-pressed': 'false', title: 'Show files that have been completed' })
    expect(filter(wrapper, 'Errors').attributes()).toMatchObject({ 'aria-pressed': 'true', title: 'Hide files that had an error' })
    expect(filter(wrapper, 'Processing').classes()).toContain('bg-blue-100')
  })

  it('a filter change applies at once and is stored whole, so a restart keeps it', async () => {
    agent([processing({ file: 'a.pdf' }), completed({ file: 'b.pdf' })])
    const first = await mountApp('/status')
    await filter(first.wrapper, 'Completed').trigger('click')
    expect(fileNames(first.wrapper)).toEqual(['a.pdf', 'b.pdf'])
    expect(JSON.parse(localStorage.getItem(SETTINGS_KEY))).toEqual({
      statusFiltersShowProcessing: true,
      statusFiltersShowCompleted: true,
      statusFiltersShowErrors: true,
    })
    first.wrapper.unmount()
    const { resetSettingsForTests } = await import('../src/settings.js')
    resetSettingsForTests()
    const second = await mountApp('/status')
    expect(fileNames(second.wrapper)).toEqual(['a.pdf', 'b.pdf'])
  })

  it('starts with the defaults over stored text that is not JSON, and the next change overwrites it', async () => {
    localStorage.setItem(SETTINGS_KEY, '{"statusFiltersShowCompleted": tru')
    agent([processing({ file: 'a.pdf' }), completed({ file: 'b.pdf' })])
    const { wrapper } = await mountApp('/status')
    expect(fileNames(wrapper)).toEqual(['a.pdf'])
    await filter(wrapper, 'Processing').trigger('click')
    expect(JSON.parse(localStorage.getItem(SETTINGS_KEY)).statusFiltersShowProcessing).toBe(false)
  })

  it('hiding every class says no file matches', async () => {
    agent([processing(), failedRow()])
    const { wrapper } = await mountApp('/status')
    await filter(wrapper, 'Processing').trigger('click')
    await filter(wrapper, 'Errors').trigger('click')
    expect(wrapper.text()).toContain('No files match the filter')
    expect(wrapper.find('table').exists()).toBe(false)
  })

  it.each([
    ['one error row', [failedRow(), processing()], true, false],
    ['two error rows', [failedRow(), failedRow(), completed()], true, true],
    ['two error rows with errors hidden', [failedRow(), failedRow()], false, false],
  ])('the retry banner with %s', async (_, rows, errorsShown, banner) => {
    localStorage.setItem(SETTINGS_KEY, JSON.stringify({ statusFiltersShowErrors: errorsShown }))
    agent(rows)
    const { wrapper } = await mountApp('/status')
    const found = wrapper.find('[data-testid=retry-banner]')
    expect(found.exists()).toBe(banner)
    if (banner) {
      expect(found.text()).toContain(`You have ${rows.filter((r) => r.isError).length} files with errors. You can retry processing of these files. A new Task will be created for each file.`)
    }
  })

  it.each([
    ['one trigger', [['Acme', 'Default'], ['Acme', 'Default']], null],
    ['two triggers of one project', [['Acme', 'Default'], ['Acme', 'Invoices']], ['Acme', 'Acme (invoices)']],
    ['hidden rows count too', [['Acme', 'Default'], ['Other', 'Default', true]], ['Acme']],
  ])('the Trigger column with %s', async (_, pairs, cells) => {
    agent(pairs.map(([projectName, triggerName, done]) => (done ? completed : processing)({ projectName, triggerName })))
    const { wrapper } = await mountApp('/status')
    const headers = wrapper.findAll('th').map((h) => h.text())
    expect(headers.includes('Trigger')).toBe(cells !== null)
    if (cells) {
      const found = wrapper.findAll('[data-testid=trigger-cell]')
      expect(found.map((c) => c.text())).toEqual(cells)
      const shownPairs = pairs.filter((p) => !p[2])
      expect(found.map((c) => c.attributes('title'))).toEqual(shownPairs.map(([project, name]) => `${project} (${name})`))
    }
  })

  it.each([
    ['Pending', false, '', 'pending'],
    ['Not started', false, '', 'not-started'],
    ['Unknown', false, '', 'unknown'],
    ['Processing', true, '2 hours ago', 'in-progress'],
    ['Completed', true, '2 hours ago', 'completed'],
  ])('a %s row started two hours ago shows "%s"', async (taskState, _, started, stage) => {
    localStorage.setItem(SETTINGS_KEY, JSON.stringify({ statusFiltersShowCompleted: true }))
    agent([fileRow({ taskState, stage, isCompleted: taskState === 'Completed', hasTask: taskState !== 'Pending' })])
    const { wrapper } = await mountApp('/status')
    expect(wrapper.find('[data-testid=started]').text()).toBe(started)
  })

  it('a row shows the task in the file tooltip only when it has one, and its state icon', async () => {
    agent([processing({ file: 'a.pdf', taskId: 'T1' }), fileRow({ file: 'b.pdf', hasTask: false, taskId: '', taskState: 'Pending', stage: 'pending' }), failedRow({ file: 'c.pdf' })])
    const { wrapper } = await mountApp('/status')
    const rows = wrapper.findAll('tbody tr[data-row]')
    expect(rows.map((r) => r.findAll('td').at(-3).attributes('title'))).toEqual(['Task: T1', undefined, expect.stringMatching(/^Task: /)])
    expect(rows.map((r) => r.find('i').classes().slice(0, 2).join(' '))).toEqual([
      'fa fa-hourglass',
      'fa fa-hourglass',
      'fa fa-circle-exclamation',
    ])
    expect(rows.map((r) => r.findAll('button').map((b) => b.text()))).toEqual([[], [], ['Retry']])
  })
})

describe('retrying', () => {
  async function openDialog(bridge) {
    const { wrapper } = await mountApp('/status')
    await wrapper.find('tbody button').trigger('click')
    await settle()
    return wrapper
  }

  it('a confirmed retry sends the path and shows the row as pending until the next refresh', async () => {
    const row = failedRow({ file: 'bad.pdf' })
    const bridge = agent([row])
    const wrapper = await openDialog(bridge)
    const dialog = wrapper.find('[role=dialog]')
    expect(dialog.find('h3').text()).toBe('Retry file')
    const confirm = dialog.findAll('button').find((b) => b.text() === 'Yes, process this file again')
    expect(document.activeElement).toBe(confirm.element)
    await confirm.trigger('click')
    await settle()
    expect(bridge.callsOf('ReprocessFiles')).toEqual([[[row.path]]])
    expect(wrapper.find('[role=dialog]').exists()).toBe(false)
    expect(wrapper.find('[data-testid=task-state]').text()).toBe('Pending')
    expect(wrapper.find('tbody i').classes()).toContain('fa-hourglass')
  })

  it('a failed retry leaves the row and the screen as they were', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {})
    const bridge = agent([failedRow({ file: 'bad.pdf' })]).fail('ReprocessFiles', 'File task state not found')
    const wrapper = await openDialog(bridge)
    await wrapper.findAll('[role=dialog] button')[0].trigger('click')
    await settle()
    expect(errors).toHaveBeenCalled()
    expect(wrapper.find('[data-testid=task-state]').text()).toContain('Error (failed)')
    expect(wrapper.find('[role=alert]').exists()).toBe(false)
  })

  it.each([
    ['Cancel', (w) => w.findAll('[role=dialog] button').find((b) => b.text() === 'Cancel').trigger('click')],
    ['Escape', () => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))],
    ['a click outside', (w) => w.find('[role=dialog]').element.parentElement.dispatchEvent(new MouseEvent('click', { bubbles: true }))],
  ])('%s closes the dialog without retrying', async (_, close) => {
    const bridge = agent([failedRow()])
    const wrapper = await openDialog(bridge)
    await close(wrapper)
    await settle()
    expect(wrapper.find('[role=dialog]').exists()).toBe(false)
    expect(bridge.callsOf('ReprocessFiles')).toEqual([])
  })

  it('"Retry files with errors" sends every error path at once, shown or not', async () => {
    const rows = [failedRow(), processing(), failedRow(), completed({ isError: false })]
    const bridge = agent(rows)
    const { wrapper } = await mountApp('/status')
    await wrapper.find('[data-testid=retry-banner] button').trigger('click')
    await settle()
    expect(bridge.callsOf('ReprocessFiles')).toEqual([[[rows[0].path, rows[2].path]]])
    expect(wrapper.findAll('[data-testid=task-state]').map((c) => c.text())).toEqual(['Pending', 'Processing', 'Pending'])
    expect(wrapper.find('[data-testid=retry-banner]').exists()).toBe(false)
  })

  it('names that are not UTF-8 read with the replacement character and are retried by the bytes their rows carry', async () => {
    // r\xe9try.txt and r\xe8try.txt: the same text on the screen, two files on the disk.
    const shown = 'r\ufffdtry.txt'
    const latin = failedRow({ file: shown, path: `/watched/failed/${shown}`, pathBytes: 'L3dhdGNoZWQvZmFpbGVkL3LpdHJ5LnR4dA==' })
    const other = failedRow({ file: shown, path: `/watched/failed/${shown}`, pathBytes: 'L3dhdGNoZWQvZmFpbGVkL3LodHJ5LnR4dA==' })
    const plain = failedRow({ file: 'plain.txt' })
    const bridge = agent([latin, other, plain])
    const { wrapper } = await mountApp('/status')
    expect(fileNames(wrapper)).toEqual([shown, shown, 'plain.txt'])
    await wrapper.findAll('tbody button')[1].trigger('click')
    await settle()
    await wrapper.findAll('[role=dialog] button').find((b) => b.text() === 'Yes, process this file again').trigger('click')
    await settle()
    expect(bridge.callsOf('ReprocessFiles')).toEqual([[[{ pathBytes: other.pathBytes }]]])
    expect(wrapper.findAll('[data-testid=task-state]').map((c) => c.text().replace(/\s*Retry$/, ''))).toEqual([
      'Error (failed)',
      'Pending',
      'Error (failed)',
    ])
    await wrapper.find('[data-testid=retry-banner] button').trigger('click')
    await settle()
    expect(bridge.callsOf('ReprocessFiles')[1]).toEqual([[{ pathBytes: latin.pathBytes }, plain.path]])
  })

  it('"Retry files with errors" is busy while the agent works and ignores clicks until it answered', async () => {
    const answer = deferred()
    const rows = [failedRow(), failedRow()]
    const bridge = agent(rows).answer('ReprocessFiles', () => answer.promise)
    const { wrapper } = await mountApp('/status')
    const button = () => wrapper.find('[data-testid=retry-banner] button')
    expect(button().find('[data-testid=busy]').exists()).toBe(false)
    await button().trigger('click')
    await settle()
    expect(button().attributes('disabled')).toBeDefined()
    expect(button().attributes('aria-busy')).toBe('true')
    expect(button().find('[data-testid=busy]').classes()).toContain('fa-spin')
    // A click that gets through anyway (a disabled button normally swallows it) sends nothing more.
    button().element.disabled = false
    await button().trigger('click')
    await settle()
    expect(bridge.callsOf('ReprocessFiles')).toHaveLength(1)
    answer.resolve(null)
    await settle()
    expect(wrapper.findAll('[data-testid=task-state]').map((c) => c.text())).toEqual(['Pending', 'Pending'])
  })

  it('the dialog keeps Tab among its buttons and gives the keyboard back to the row\'s Retry when it closes', async () => {
    agent([failedRow()])
    const { wrapper } = await mountApp('/status')
    const retry = wrapper.find('tbody button')
    retry.element.focus()
    await retry.trigger('click')
    await settle()
    const [confirm, cancel] = wrapper.findAll('[role=dialog] button').map((b) => b.element)
    const tab = (shiftKey) => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Tab', shiftKey, cancelable: true }))
    expect(document.activeElement).toBe(confirm)
    // In the page's order Cancel comes last (the primary button sits outermost on wide windows).
    cancel.focus()
    tab(false)
    expect(document.activeElement).toBe(confirm)
    tab(true)
    expect(document.activeElement).toBe(cancel)
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    await settle()
    expect(document.activeElement).toBe(retry.element)
  })

  it('a failing "Retry files with errors" shows the error panel', async () => {
    agent([failedRow(), failedRow()]).fail('ReprocessFiles', 'no such file')
    const { wrapper } = await mountApp('/status')
    await wrapper.find('[data-testid=retry-banner] button').trigger('click')
    await settle()
    expect(wrapper.find('[role=alert] h3').text()).toBe('There was an error loading status information')
    expect(wrapper.find('[role=alert]').text()).toContain('no such file')
  })
})

describe('refresh', () => {
  it('asks every 10 seconds, keeps a failure shown, and stops when the screen is left', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] })
    const bridge = agent([processing({ file: 'a.pdf' })]).answer('GetEvents', null)
    const { wrapper, router } = await mountApp('/status')
    expect(bridge.callsOf('GetFileTaskStates')).toHaveLength(1)
    bridge.answer('GetFileTaskStates', [processing({ file: 'a.pdf' }), processing({ file: 'b.pdf' })])
    vi.advanceTimersByTime(9_999)
    await settle()
    expect(bridge.callsOf('GetFileTaskStates')).toHaveLength(1)
    vi.advanceTimersByTime(1)
    await settle()
    expect(fileNames(wrapper)).toEqual(['a.pdf', 'b.pdf'])

    bridge.fail('GetFileTaskStates', 'database is locked')
    vi.advanceTimersByTime(10_000)
    await settle()
    expect(wrapper.find('[role=alert]').text()).toContain('database is locked')
    bridge.answer('GetFileTaskStates', [])
    vi.advanceTimersByTime(10_000)
    await settle()
    expect(wrapper.find('[role=alert]').exists()).toBe(true)

    await router.push('/logs')
    await settle()
    const before = bridge.callsOf('GetFileTaskStates').length
    vi.advanceTimersByTime(60_000)
    await settle()
    expect(bridge.callsOf('GetFileTaskStates')).toHaveLength(before)
  })

  it('follows the scroll position, and a list that shrank below it shows its last rows', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] })
    const bridge = agent(Array.from({ length: 10_000 }, (_, i) => processing({ file: `f${i}.pdf` })))
    const { wrapper } = await mountApp('/status')
    // No layout here: stand in for a window scrolled 5000 rows down, the table starting 250 pixels from the top.
    vi.spyOn(window, 'scrollY', 'get').mockReturnValue(53 * 5000)
    vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(() => ({
      top: 250 - window.scrollY,
      height: 53,
    }))
    window.dispatchEvent(new Event('scroll'))
    await new Promise((r) => requestAnimationFrame(r))
    await settle()
    const names = fileNames(wrapper)
    expect(names).toContain('f5000.pdf')
    expect(names.length).toBeLessThan(200)

    bridge.answer('GetFileTaskStates', Array.from({ length: 300 }, (_, i) => processing({ file: `g${i}.pdf` })))
    vi.advanceTimersByTime(10_000)
    await settle()
    expect(fileNames(wrapper)).toContain('g299.pdf')
  })

  it('renders only the rows near the view of a long list', async () => {
    const rows = Array.from({ length: 10_000 }, (_, i) => processing({ file: `f${i}.pdf` }))
    agent(rows)
    const { wrapper } = await mountApp('/status')
    const rendered = wrapper.findAll('tbody tr[data-row]')
    expect(rendered.length).toBeGreaterThan(10)
    expect(rendered.length).toBeLessThan(200)
    expect(rendered[0].findAll('td').at(-3).text()).toBe('f0.pdf')
  })
})
