// EventPresenter: the texts that the log list and the log entry derive from one event.

const byType = {
  'trigger-success': {
    source: 'Trigger',
    description: 'Created task from file',
    error: false,
    info: 'triggerSuccessInfo',
    task: (i) => i.taskId,
    file: (i) => i.file,
  },
  'trigger-error': {
    source: 'Trigger',
    description: 'Failed to create task',
    error: true,
    info: 'triggerErrorInfo',
    task: () => '',
    file: (i) => i.file,
  },
  'exporter-success': {
    source: 'Exporter',
    description: 'Exported task results to files',
    error: false,
    info: 'exporterSuccessInfo',
    task: (i) => i.taskId,
    file: () => '',
  },
  'exporter-error': {
    source: 'Exporter',
    description: 'Failed to export task results',
    error: true,
    info: 'exporterErrorInfo',
    task: (i) => i.taskId,
    file: () => '',
  },
}

const unknownType = { source: '', description: '', error: false, info: null, task: () => '', file: () => '' }

export function presentEvent(event) {
  const type = byType[event?.eventType] ?? unknownType
  const info = (type.info && event?.[type.info]) || {}
  return {
    id: event?.id ?? '',
    time: event?.time ?? '',
    eventType: event?.eventType ?? '',
    source: type.source,
    description: type.description,
    isError: type.error,
    task: type.task(info) ?? '',
    file: type.file(info) ?? '',
    info,
  }
}

export function fileIconClass(name) {
  const lower = String(name ?? '').toLowerCase()
  if (lower.endsWith('.pdf')) return 'fa-file-pdf'
  if (lower.endsWith('.csv')) return 'fa-file-csv'
  if (lower.endsWith('.txt')) return 'fa-file-txt'
  if (lower.endsWith('.xml')) return 'fa-file-code'
  return 'fa-file'
}

// The labelled values of the entry screen, in order: [label, value, full width, monospace].
export function entryItems(event) {
  const p = presentEvent(event)
  const i = p.info
  switch (p.eventType) {
    case 'trigger-success':
    case 'trigger-error':
      return [
        { label: 'Project', value: i.projectName },
        { label: 'Trigger', value: i.triggerName },
        { label: 'Description', value: p.description },
        { label: 'Time', time: true },
        { label: 'Folder', value: i.folder, full: true, mono: true },
        { label: 'File', value: i.file, full: true, mono: true },
        p.eventType === 'trigger-success'
          ? { label: 'Task', value: i.taskId, full: true, mono: true }
          : { label: 'Error', value: i.error, full: true },
      ]
    case 'exporter-success':
    case 'exporter-error': {
      const items = [
        { label: 'Project', value: i.projectName },
        { label: 'Exporter', value: i.exporterName },
        { label: 'Description', value: p.description },
        { label: 'Time', time: true },
        { label: 'Task', value: i.taskId, mono: true },
        { label: 'Folder', value: i.folder, full: true, mono: true },
        // A success lists its files only when there are some; a failure always shows the (maybe empty) list.
        { label: 'Files created', files: i.files ?? [], full: true, alwaysList: p.eventType === 'exporter-error' },
      ]
      if (p.eventType === 'exporter-error') items.push({ label: 'Error', value: i.error, full: true })
      return items
    }
    default:
      return []
  }
}
