import { describe, expect, it } from 'vitest'
import { SETTINGS_KEY, defaultSettings, readSettings, writeSettings } from '../src/settings.js'
import { fullDateTime, relativeTime } from '../src/time.js'
import { entryItems, fileIconClass, presentEvent } from '../src/events.js'
import { hasStartTime, isShown, namesSeveralTriggers } from '../src/status.js'

function storageWith(text) {
  const map = new Map(text === undefined ? [] : [[SETTINGS_KEY, text]])
  return { getItem: (k) => map.get(k) ?? null, setItem: (k, v) => map.set(k, v), map }
}

describe('app.settings', () => {
  it.each([
    ['absent', undefined, defaultSettings],
    ['all three', '{"statusFiltersShowProcessing":false,"statusFiltersShowCompleted":true,"statusFiltersShowErrors":false}', { statusFiltersShowProcessing: false, statusFiltersShowCompleted: true, statusFiltersShowErrors: false }],
    ['one member', '{"statusFiltersShowCompleted":true}', { ...defaultSettings, statusFiltersShowCompleted: true }],
    ['not JSON', '{statusFilters', defaultSettings],
    ['a JSON array', '[true]', defaultSettings],
    ['a JSON number', '7', defaultSettings],
    ['JSON null', 'null', defaultSettings],
    ['members that are not booleans', '{"statusFiltersShowErrors":"no","statusFiltersShowCompleted":1}', defaultSettings],
  ])('%s', (_, text, expected) => {
    expect(readSettings(storageWith(text))).toEqual(expected)
  })

  it('writes the whole object, replacing text that was not JSON', () => {
    const storage = storageWith('garbage')
    writeSettings({ ...readSettings(storage), statusFiltersShowCompleted: true }, storage)
    expect(JSON.parse(storage.map.get(SETTINGS_KEY))).toEqual({ ...defaultSettings, statusFiltersShowCompleted: true })
  })
})

describe('relative time', () => {
  const now = Date.parse('2026-12-15T12:00:00Z')
  const ago = (ms) => new Date(now - ms).toISOString()
  const s = 1000
  const day = 24 * 3600 * s
  it.each([
    [0, '0 seconds ago'],
    [999, '0 seconds ago'],
    [1 * s, '1 second ago'],
    [59 * s, '59 seconds ago'],
    [60 * s, '1 minute ago'],
    [119 * s, '1 minute ago'],
    [2 * 3600 * s, '2 hours ago'],
    [23 * 3600 * s + 59 * 60 * s, '23 hours ago'],
    [day, '1 day ago'],
    [2 * day + 3600 * s, '2 days ago'],
    [45 * day, '1 month ago'],
    [400 * day, '1 year ago'],
    [3 * 365 * day, '3 years ago'],
  ])('%i ms ago reads "%s"', (ms, phrase) => {
    expect(relativeTime(ago(ms), now)).toBe(phrase)
  })

  it('gives nothing for a text that is not a time', () => {
    expect(relativeTime('soon', now)).toBe('')
  })

  it('writes the full local date and time with seconds and the time zone', () => {
    const text = fullDateTime('2026-12-13T10:15:30Z')
    expect(text).toMatch(/December 1[34], 2026/)
    expect(text).toMatch(/:15:30/)
    expect(text).toMatch(/(UTC|GMT|[A-Z]{3,4})/)
  })
})

describe('file status rows', () => {
  const all = { statusFiltersShowProcessing: true, statusFiltersShowCompleted: true, statusFiltersShowErrors: true }
  it.each([
    ['completed', { isCompleted: true, isError: false }, 'statusFiltersShowCompleted'],
    ['completed wins over error', { isCompleted: true, isError: true }, 'statusFiltersShowCompleted'],
    ['error', { isCompleted: false, isError: true }, 'statusFiltersShowErrors'],
    ['anything else', { isCompleted: false, isError: false }, 'statusFiltersShowProcessing'],
  ])('a %s row follows its own filter', (_, row, key) => {
    expect(isShown(row, all)).toBe(true)
    expect(isShown(row, { ...all, [key]: false })).toBe(false)
  })

  it.each([
    ['Pending', '2026-12-15T10:00:00Z', false, 'pending'],
    ['Not started', '2026-12-15T10:00:00Z', false, 'not-started'],
    ['Unknown', '2026-12-15T10:00:00Z', false, 'unknown'],
    ['PENDING', '2026-12-15T10:00:00Z', false, 'pending'],
    ['Completed', '0001-01-01T00:00:00Z', false, 'completed'],
    ['Completed', '2026-12-15T10:00:00Z', true, 'completed'],
    ['Error (failed)', '2026-12-15T10:00:00Z', true, 'failed'],
    ['Waiting for export', '2026-12-15T10:00:00Z', true, 'in-progress'],
  ])('state %s created %s shows a start time: %s', (taskState, taskCreatedAt, expected, stage) => {
    expect(hasStartTime({ taskState, stage, taskCreatedAt })).toBe(expected)
  })

  it.each([
    [[], false],
    [[['A', 'Default']], false],
    [[['A', 'Default'], ['A', 'Default']], false],
    [[['A', 'Default'], ['A', 'Invoices']], true],
    [[['A', 'X'], ['B', 'X']], true],
  ])('rows %j name several triggers: %s', (pairs, expected) => {
    expect(namesSeveralTriggers(pairs.map(([projectName, triggerName]) => ({ projectName, triggerName })))).toBe(expected)
  })
})

describe('EventPresenter', () => {
  const info = { projectName: 'P', triggerName: 'T', exporterName: 'E', folder: '/f', file: 'a.pdf', taskId: 'task1', files: ['x.csv'], error: 'bad' }
  it.each([
    ['trigger-success', 'triggerSuccessInfo', 'Trigger', 'Created task from file', false, 'task1', 'a.pdf'],
    ['trigger-error', 'triggerErrorInfo', 'Trigger', 'Failed to create task', true, '', 'a.pdf'],
    ['exporter-success', 'exporterSuccessInfo', 'Exporter', 'Exported task results to files', false, 'task1', ''],
    ['exporter-error', 'exporterErrorInfo', 'Exporter', 'Failed to export task results', true, 'task1', ''],
  ])('%s', (eventType, member, source, description, isError, task, file) => {
    const p = presentEvent({ id: 'e1', time: '2026-12-15T10:00:00Z', eventType, [member]: info })
    expect({ source: p.source, description: p.description, isError: p.isError, task: p.task, file: p.file }).toEqual({
      source,
      description,
      isError,
      task,
      file,
    })
  })

  it.each([
    ['report.PDF', 'fa-file-pdf'],
    ['data.csv', 'fa-file-csv'],
    ['notes.txt', 'fa-file-txt'],
    ['result.xml', 'fa-file-code'],
    ['image.png', 'fa-file'],
    ['pdf', 'fa-file'],
    ['', 'fa-file'],
  ])('file %s gets %s', (name, icon) => {
    expect(fileIconClass(name)).toBe(icon)
  })

  it.each([
    ['trigger-success', 'triggerSuccessInfo', ['Project', 'Trigger', 'Description', 'Time', 'Folder', 'File', 'Task']],
    ['trigger-error', 'triggerErrorInfo', ['Project', 'Trigger', 'Description', 'Time', 'Folder', 'File', 'Error']],
    ['exporter-success', 'exporterSuccessInfo', ['Project', 'Exporter', 'Description', 'Time', 'Task', 'Folder', 'Files created']],
    ['exporter-error', 'exporterErrorInfo', ['Project', 'Exporter', 'Description', 'Time', 'Task', 'Folder', 'Files created', 'Error']],
    ['something-else', 'x', []],
  ])('the entry of a %s event lists its items in order', (eventType, member, labels) => {
    expect(entryItems({ id: 'e', eventType, [member]: info }).map((i) => i.label)).toEqual(labels)
  })
})

describe('the user language', () => {
  // A web view started under the C locale reports "c", which Intl refuses.
  it.each([
    ['a usual tag', 'de-DE', 'de-DE'],
    ['the C locale', 'c', 'en'],
    ['a C library name', 'en_US', 'en'],
    ['none', '', 'en'],
  ])('%s', async (_, tag, expected) => {
    const original = Object.getOwnPropertyDescriptor(window.navigator, 'language')
    Object.defineProperty(window.navigator, 'language', { value: tag, configurable: true })
    try {
      const { userLocale } = await import('../src/locale.js')
      const { sortBindings } = await import('../src/bindings.js')
      expect(userLocale()).toBe(expected)
      expect(sortBindings([{ project_name: 'b' }, { project_name: 'A' }]).map((b) => b.project_name)).toEqual(['A', 'b'])
    } finally {
      if (original) Object.defineProperty(window.navigator, 'language', original)
      else delete window.navigator.language
    }
  })
})
