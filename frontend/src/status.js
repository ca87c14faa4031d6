// The file status rows as the status screen classifies and labels them.
import { ZERO_TIME } from './time.js'

export const FileClass = Object.freeze({ Processing: 'processing', Completed: 'completed', Errors: 'errors' })

export function classOf(row) {
  if (row.isCompleted) return FileClass.Completed
  if (row.isError) return FileClass.Errors
  return FileClass.Processing
}

export function isShown(row, settings) {
  switch (classOf(row)) {
    case FileClass.Completed:
      return settings.statusFiltersShowCompleted
    case FileClass.Errors:
      return settings.statusFiltersShowErrors
    default:
      return settings.statusFiltersShowProcessing
  }
}

export function rowIcon(row) {
  if (row.isError) return 'fa fa-circle-exclamation text-red-600'
  if (row.isCompleted) return 'fa fa-circle-check text-green-600'
  return 'fa fa-hourglass text-gray-400'
}

// A path that is not UTF-8 reaches the interface as readable text, with U+FFFD where its other bytes were; that
// text names no file. Such a row also carries the path's exact bytes ("pathBytes"), and the agent takes them back.
// What ReprocessFiles is given for the row's file:
export function fileOf(row) {
  return row.pathBytes ? { pathBytes: row.pathBytes } : row.path
}

// A text that tells every row's file from every other's, also two names that read alike (no path holds a NUL).
export function rowKey(row) {
  return row.pathBytes ? `\u0000${row.pathBytes}` : row.path
}

// The stages (the row's `stage`, as the core names them) of a task that has not begun.
const notStarted = new Set(['pending', 'not-started', 'unknown'])

// Whether the row has a start time worth showing.
export function hasStartTime(row) {
  return !notStarted.has(row.stage) && !!row.taskCreatedAt && row.taskCreatedAt !== ZERO_TIME
}

// The trigger column appears only when the rows come from more than one trigger.
export function namesSeveralTriggers(rows) {
  let first = null
  for (const row of rows) {
    const key = `${row.projectName}\u0000${row.triggerName}`
    if (first === null) first = key
    else if (key !== first) return true
  }
  return false
}

export const filterButtons = Object.freeze([
  {
    key: 'statusFiltersShowProcessing',
    label: 'Processing',
    icon: 'fa fa-hourglass text-gray-400',
    what: 'files that are being processed',
  },
  {
    key: 'statusFiltersShowCompleted',
    label: 'Completed',
    icon: 'fa fa-circle-check text-green-600',
    what: 'files that have been completed',
  },
  {
    key: 'statusFiltersShowErrors',
    label: 'Errors',
    icon: 'fa fa-circle-exclamation text-red-600',
    what: 'files that had an error',
  },
])
