// What differs between the trigger and the exporter screens; everything else is shared.
import {
  GetExporter,
  GetExporters,
  GetTrigger,
  GetTriggers,
  SaveExporter,
  SaveTrigger,
} from './bridge.js'
import { userLocale } from './locale.js'

export const StatusType = Object.freeze({ Idle: 0, Running: 1, Stopping: 2, WaitingForLock: 3, WaitingForFolder: 4 })

// The line of a binding whose folder is away (missing, not mounted, dead): its agent waits for it and says why.
function waitingForFolder(item) {
  return {
    icon: 'fa-solid fa-circle-exclamation text-amber-500',
    text: 'Waiting for folder',
    folder: item.folder,
    reason: item.status_reason || undefined,
  }
}

export const triggerKind = Object.freeze({
  name: 'trigger',
  idMember: 'triggerId',
  listPath: '/triggers',
  listTitle: 'Triggers',
  listText: 'A Trigger creates a new Task for every file that appears in a folder.',
  listError: 'There was an error loading projects',
  emptyIcon: 'fa-square-bolt',
  emptyTitle: "You don't have any projects yet.",
  refreshOnTriggersUpdated: true,
  editorBack: 'Back to Triggers',
  editorTitle: 'Trigger',
  editorText: 'Create a new Task for every file that appears in a folder.',
  editorError: 'There was an error loading the selected trigger',
  nameLabel: 'Trigger name',
  folderHelp: 'The folder that contains the files to be processed.',
  load: GetTriggers,
  get: GetTrigger,
  save: SaveTrigger,
  // The second line of a row: [icon classes, text, the folder in semibold after the text, the whole line green,
  // the reason after the folder].
  describe(item) {
    if (!item.folder) return { text: 'Click here to select a folder', prompt: true }
    if (!item.enabled) return { icon: 'fa-solid fa-circle-info text-gray-400', text: 'Not watching ' + item.folder }
    if (item.status === StatusType.Running) {
      return { icon: 'fa-solid fa-circle-check text-green-600', text: 'Watching for files in', folder: item.folder, green: true }
    }
    if (item.status === StatusType.WaitingForFolder) return waitingForFolder(item)
    if (item.status === StatusType.WaitingForLock) {
      return {
        icon: 'fa-solid fa-lock text-gray-400',
        text: 'Another instance of File System Agent is watching folder',
        folder: item.folder,
      }
    }
    return { icon: 'fa-solid fa-circle-exclamation text-gray-400', text: 'Stopped', folder: item.folder }
  },
})

export const exporterKind = Object.freeze({
  name: 'exporter',
  idMember: 'exporterId',
  listPath: '/exporters',
  listTitle: 'Exporters',
  listText: 'An Exporter exports results files from a Task to a folder.',
  listError: 'There was an error loading exporters',
  emptyIcon: 'fa-cloud-arrow-down',
  emptyTitle: "You don't have any exporters yet.",
  refreshOnTriggersUpdated: false,
  editorBack: 'Back to Exporters',
  editorTitle: 'Exporter',
  editorText: 'Export files from processed Tasks to a folder.',
  editorError: 'There was an error loading the selected exporter',
  nameLabel: 'Exporter name',
  folderHelp: 'The folder that files will be exported to.',
  load: GetExporters,
  get: GetExporter,
  save: SaveExporter,
  describe(item) {
    if (!item.folder) return { text: 'Select a folder and enable this exporter', prompt: true }
    if (!item.enabled) {
      return { icon: 'fa-solid fa-circle-info text-gray-400', text: 'Not exporting files to ' + item.folder }
    }
    if (item.status === StatusType.WaitingForFolder) return waitingForFolder(item)
    return { icon: 'fa-solid fa-circle-check text-green-600', text: 'Exporting files to', folder: item.folder }
  },
})

const collator = () => new Intl.Collator(userLocale(), { sensitivity: 'accent' })

// By project name, then by name, case-insensitively in the user's collation.
export function sortBindings(items) {
  const c = collator()
  return [...items].sort((a, b) => {
    const byProject = c.compare((a.project_name ?? '').toLowerCase(), (b.project_name ?? '').toLowerCase())
    return byProject !== 0 ? byProject : c.compare((a.name ?? '').toLowerCase(), (b.name ?? '').toLowerCase())
  })
}

export function switchTitle(item) {
  if (!item.folder) return 'Select a folder to enable'
  return item.enabled ? 'Click to disable' : 'Click to enable'
}
