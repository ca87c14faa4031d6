import { reactive } from 'vue'

// The file status filters, kept in the web view's local storage so that they survive restarts. Read once when the
// interface starts; written whole on every change. Text that is not a JSON object (for example left by hand) is
// ignored: the defaults apply and the next change overwrites it.
export const SETTINGS_KEY = 'app.settings'

export const defaultSettings = Object.freeze({
  statusFiltersShowProcessing: true,
  statusFiltersShowCompleted: false,
  statusFiltersShowErrors: true,
})

export function readSettings(storage = globalThis.localStorage) {
  const settings = { ...defaultSettings }
  let stored = null
  try {
    const text = storage?.getItem(SETTINGS_KEY)
    stored = text == null ? null : JSON.parse(text)
  } catch {
    stored = null
  }
  if (stored && typeof stored === 'object' && !Array.isArray(stored)) {
    for (const key of Object.keys(defaultSettings)) {
      if (typeof stored[key] === 'boolean') settings[key] = stored[key]
    }
  }
  return settings
}

export function writeSettings(settings, storage = globalThis.localStorage) {
  try {
    storage?.setItem(SETTINGS_KEY, JSON.stringify({ ...settings }))
  } catch (e) {
    console.error('Saving the settings failed', e)
  }
}

let shared = null

export function useSettings() {
  if (!shared) shared = reactive(readSettings())
  return shared
}

export function setSetting(key, value) {
  const settings = useSettings()
  settings[key] = value
  writeSettings(settings)
}

// Forgets the settings read at start; tests use it to start the interface again.
export function resetSettingsForTests() {
  shared = null
}
