// The only module that knows how the interface reaches the agent. Every screen calls the named operations below;
// the transport is picked once, on first use:
//
// - window: inside the agent's desktop window the page posts {id, operation, arguments} to the script message
//   handler "bridge". The native side answers by evaluating window.__nolvoBridge.resolve(id, ok, value) where
//   value is the operation's JSON result written as a script literal when ok is true (null for none), or the
//   error's text when ok is false; it sends a core event with window.__nolvoBridge.emit(name).
// - browser: served by the agent's own HTTP listener, each operation is POST /api/<Operation> with the JSON
//   array of its arguments; 200 carries the JSON result, any other status {"error": "<text>"}. Core events come
//   as Server-Sent Events from GET /api/events. Requests are same-origin and carry the access cookie.
//
// Failures always reach the caller as an Error whose message is the core's error text.

let transport = null

function windowHandler() {
  return typeof window !== 'undefined' ? window.webkit?.messageHandlers?.bridge : undefined
}

function createListeners() {
  const byName = new Map()
  return {
    add(name, fn) {
      if (!byName.has(name)) byName.set(name, new Set())
      byName.get(name).add(fn)
      return () => byName.get(name)?.delete(fn)
    },
    emit(name) {
      for (const fn of [...(byName.get(name) ?? [])]) {
        try {
          fn()
        } catch (e) {
          console.error(`Listener of ${name} failed`, e)
        }
      }
    },
    count(name) {
      return byName.get(name)?.size ?? 0
    },
  }
}

export function createWindowTransport(handler) {
  const pending = new Map()
  const listeners = createListeners()
  let nextId = 1
  window.__nolvoBridge = {
    resolve(id, ok, value) {
      const call = pending.get(id)
      if (!call) return
      pending.delete(id)
      if (ok) call.resolve(value ?? null)
      else call.reject(new Error(String(value ?? '')))
    },
    emit(name) {
      listeners.emit(name)
    },
  }
  return {
    kind: 'window',
    canSelectFolder: true,
    call(operation, args) {
      const id = nextId++
      return new Promise((resolve, reject) => {
        pending.set(id, { resolve, reject })
        try {
          handler.postMessage({ id, operation, arguments: args })
        } catch (e) {
          pending.delete(id)
          reject(e instanceof Error ? e : new Error(String(e)))
        }
      })
    },
    on(name, fn) {
      return listeners.add(name, fn)
    },
  }
}

export function createBrowserTransport(fetchImpl = (...a) => fetch(...a), EventSourceImpl = globalThis.EventSource) {
  const listeners = createListeners()
  let source = null
  const subscribed = new Set()

  function ensureSource(name) {
    if (!EventSourceImpl) return
    if (!source) source = new EventSourceImpl('/api/events')
    if (!subscribed.has(name)) {
      subscribed.add(name)
      source.addEventListener(name, () => listeners.emit(name))
    }
  }

  return {
    kind: 'browser',
    canSelectFolder: false,
    async call(operation, args) {
      const response = await fetchImpl(`/api/${encodeURIComponent(operation)}`, {
        method: 'POST',
        credentials: 'same-origin',
        headers: { 'Content-Type': 'application/json', Accept: 'application/json' },
        body: JSON.stringify(args),
      })
      const text = await response.text()
      if (response.ok) return text === '' ? null : JSON.parse(text)
      let message = ''
      try {
        message = JSON.parse(text)?.error ?? ''
      } catch {
        message = text
      }
      throw new Error(message || `${response.status} ${response.statusText}`.trim())
    },
    on(name, fn) {
      ensureSource(name)
      return listeners.add(name, fn)
    },
  }
}

function current() {
  if (!transport) {
    const handler = windowHandler()
    transport = handler ? createWindowTransport(handler) : createBrowserTransport()
  }
  return transport
}

// Picks the transport now, so that window.__nolvoBridge exists before the native side first calls it.
export function connectBridge() {
  current()
  // In a browser the page is first opened with ?token=..., which the agent answers by setting its cookie; the
  // token has no business staying in the address bar or the history after that.
  if (transport.kind === 'browser' && typeof window !== 'undefined' && window.history?.replaceState) {
    const url = new URL(window.location.href)
    if (url.searchParams.has('token')) {
      url.searchParams.delete('token')
      window.history.replaceState(window.history.state, '', url.pathname + url.search + url.hash)
    }
  }
}

// Replaces the transport; tests and the render benchmark use it to put a fake agent behind the interface.
export function setTransport(t) {
  transport = t
}

export function canSelectFolder() {
  return current().canSelectFolder
}

export function onCoreEvent(name, fn) {
  return current().on(name, fn)
}

const call = (operation, ...args) => current().call(operation, args)

export const IsLoggedIn = () => call('IsLoggedIn')
export const RetrieveKey = (code) => call('RetrieveKey', code)
export const InitServices = () => call('InitServices')
export const GetTriggers = () => call('GetTriggers')
export const GetTrigger = (projectId, triggerId) => call('GetTrigger', projectId, triggerId)
export const SaveTrigger = (trigger) => call('SaveTrigger', trigger)
export const GetExporters = () => call('GetExporters')
export const GetExporter = (projectId, exporterId) => call('GetExporter', projectId, exporterId)
export const SaveExporter = (exporter) => call('SaveExporter', exporter)
export const GetEvents = () => call('GetEvents')
export const GetEvent = (eventId) => call('GetEvent', eventId)
export const GetFileTaskStates = () => call('GetFileTaskStates')
export const ReprocessFiles = (paths) => call('ReprocessFiles', paths)
export const SelectFolder = () => call('SelectFolder')
export const DirectoryExists = (path) => call('DirectoryExists', path)

// The text a screen shows for a failed call.
export function errorText(e) {
  if (e instanceof Error) return e.message
  return String(e)
}
