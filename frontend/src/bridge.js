// The only module that knows how the interface reaches the agent. Every screen calls the named operations below;
// the transport is picked once, on first use:
//
// - window: inside the agent's desktop window the page posts {id, operation, arguments} to the script message
//   handler "bridge". The native side answers by evaluating window.__nolvoBridge.resolve(id, ok, value) where
//   value is the operation's JSON result written as a script literal when ok is true (null for none), or the
//   error's text when ok is false; it sends a core event with window.__nolvoBridge.emit(name).
// - browser: served by the agent's own HTTP listener, each operation is POST /api/<Operation> with the JSON
//   array of its arguments; 200 carries the JSON result, any other status {"error": "<text>"}. Core events come
//   from GET /api/events in the text/event-stream format, read with fetch() so that the request can carry the
//   access token. Both send "Authorization: Bearer <token>"; no cookie is involved. A browser keeps only about six
//   connections to one host for all its tabs, so the tabs open on the agent share one stream: the tab holding the
//   Web Lock "nolvo-events" keeps it open and repeats its events on the BroadcastChannel of the same name.
//
// The agent prints the browser address as http://HOST:PORT/#token=T. The fragment never leaves the browser; the
// page moves the token into the origin's local storage (an origin includes its port, so no page on another
// local port can read it) and takes it out of the address bar, so the plain address keeps working afterwards,
// across browser restarts too. The address may also be opened in a tab already showing the interface: only the
// fragment changes then, the page does not load again, and the router, which has already rewritten the fragment
// as its route "#/token=T", asks takeAccessTokenFromAddress() on its way there.
//
// Failures always reach the caller as an Error whose message is the core's error text.

export const TOKEN_KEY = 'app.webToken'

// Waits between attempts to reopen the event stream; the last one repeats. A stream that delivered anything
// starts the sequence again.
export const RECONNECT_DELAYS_MS = Object.freeze([1000, 2000, 5000, 10_000, 30_000])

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

// Where the access token lives in a browser. Local storage may be refused (a privacy setting); the token then
// lasts as long as the page.
export function createTokenStore(storage = globalThis.localStorage) {
  let kept = ''
  return {
    get() {
      try {
        return storage?.getItem(TOKEN_KEY) || kept
      } catch {
        return kept
      }
    },
    set(token) {
      kept = token
      try {
        storage?.setItem(TOKEN_KEY, token)
      } catch (e) {
        console.error('Keeping the access token failed', e)
      }
    },
  }
}

// Reads a text/event-stream as it arrives and calls onEvent(name) for each event. Comments (keep-alives) and
// fields other than "event" and "data" are skipped; an event without a name is a "message". Lines may end in
// CRLF, LF or CR, and a chunk may end anywhere, even between the CR and the LF of one line ending.
export function createEventParser(onEvent) {
  let buffer = ''
  let name = ''
  let hasData = false

  function line(text) {
    if (text === '') {
      if (name !== '' || hasData) onEvent(name || 'message')
      name = ''
      hasData = false
      return
    }
    if (text.startsWith(':')) return
    const colon = text.indexOf(':')
    const field = colon < 0 ? text : text.slice(0, colon)
    let value = colon < 0 ? '' : text.slice(colon + 1)
    if (value.startsWith(' ')) value = value.slice(1)
    if (field === 'event') name = value
    else if (field === 'data') hasData = true
  }

  return {
    push(text) {
      buffer += text
      let from = 0
      for (;;) {
        const cr = buffer.indexOf('\r', from)
        const lf = buffer.indexOf('\n', from)
        if (cr < 0 && lf < 0) break
        const end = cr < 0 ? lf : lf < 0 ? cr : Math.min(cr, lf)
        // A CR at the very end may be the first half of a CRLF: wait for the next chunk.
        if (end === cr && cr === buffer.length - 1) break
        line(buffer.slice(from, end))
        from = end + (end === cr && buffer[cr + 1] === '\n' ? 2 : 1)
      }
      buffer = buffer.slice(from)
    },
  }
}

function authorization(tokens) {
  const token = tokens.get()
  return token ? { Authorization: `Bearer ${token}` } : {}
}

// Keeps GET /api/events open and hands its events to emit(name). A refused or dropped stream is opened again
// after the next of `delays`; close() ends it for good.
function createEventStream({ fetchImpl, tokens, emit, delays, setTimer, clearTimer }) {
  let closed = false
  let controller = null
  let timer = 0
  let attempt = 0

  async function open() {
    timer = 0
    controller = new AbortController()
    try {
      const response = await fetchImpl('/api/events', {
        method: 'GET',
        credentials: 'omit',
        cache: 'no-store',
        headers: { Accept: 'text/event-stream', ...authorization(tokens) },
        signal: controller.signal,
      })
      if (!response.ok || !response.body) throw new Error(`event stream refused: ${response.status}`)
      const reader = response.body.getReader()
      const decoder = new TextDecoder()
      const parser = createEventParser(emit)
      for (;;) {
        const { done, value } = await reader.read()
        if (done) break
        attempt = 0
        parser.push(decoder.decode(value, { stream: true }))
      }
    } catch (e) {
      if (!closed) console.error('The event stream failed', e)
    }
    if (closed) return
    const delay = delays[Math.min(attempt, delays.length - 1)]
    attempt++
    timer = setTimer(open, delay)
  }

  open()
  return {
    close() {
      closed = true
      if (timer) clearTimer(timer)
      controller?.abort()
    },
    // A stream waiting to be opened again (refused for the token it had) is opened at once with the new one.
    retryNow() {
      if (closed || !timer) return
      clearTimer(timer)
      attempt = 0
      open()
    },
  }
}

export const SHARED_EVENTS_NAME = 'nolvo-events'

// One event stream for all tabs of a browser open on this agent (lock and channel are scoped to the origin, port
// included). The tab that holds the lock keeps the stream, hands its events to its own listeners and posts them to
// the other tabs; they wait for the lock meanwhile. When the holder closes, the lock passes to one of them and its
// new stream begins, as every stream does, with "triggersUpdated", so no list misses a change in the hand-over.
// Without Web Locks (an insecure context such as a plain-http address on the network) or BroadcastChannel each tab
// keeps its own stream.
function createSharedEventStream({ locks, openChannel, emit, openStream }) {
  if (!locks?.request || !openChannel) return openStream(emit)
  const channel = openChannel(SHARED_EVENTS_NAME)
  channel.onmessage = (message) => {
    if (typeof message.data?.name === 'string') emit(message.data.name)
  }
  const leaving = new AbortController()
  let release = null
  let stream = null
  locks
    .request(SHARED_EVENTS_NAME, { signal: leaving.signal }, () => {
      if (leaving.signal.aborted) return undefined
      stream = openStream((name) => {
        emit(name)
        channel.postMessage({ name })
      })
      // Held for the page's life: the lock goes with the tab or with close().
      return new Promise((done) => (release = done))
    })
    .catch((e) => {
      if (!leaving.signal.aborted) console.error('Sharing the event stream failed', e)
    })
  return {
    close() {
      leaving.abort()
      stream?.close()
      release?.()
      channel.close()
    },
    retryNow() {
      stream?.retryNow()
    },
  }
}

export function createBrowserTransport(fetchImpl = (...a) => fetch(...a), options = {}) {
  const {
    tokens = createTokenStore(),
    delays = RECONNECT_DELAYS_MS,
    setTimer = (fn, ms) => setTimeout(fn, ms),
    clearTimer = (id) => clearTimeout(id),
    locks = globalThis.navigator?.locks,
    openChannel = typeof BroadcastChannel === 'function' ? (name) => new BroadcastChannel(name) : null,
  } = options ?? {}
  const listeners = createListeners()
  let stream = null

  return {
    kind: 'browser',
    canSelectFolder: false,
    async call(operation, args) {
      const response = await fetchImpl(`/api/${encodeURIComponent(operation)}`, {
        method: 'POST',
        credentials: 'omit',
        cache: 'no-store',
        headers: { 'Content-Type': 'application/json', Accept: 'application/json', ...authorization(tokens) },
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
    // The stream opens with the first subscription and then stays open for the page's life.
    on(name, fn) {
      if (!stream) {
        stream = createSharedEventStream({
          locks,
          openChannel,
          emit: listeners.emit,
          openStream: (emit) => createEventStream({ fetchImpl, tokens, emit, delays, setTimer, clearTimer }),
        })
      }
      return listeners.add(name, fn)
    },
    close() {
      stream?.close()
    },
    tokenChanged() {
      stream?.retryNow()
    },
  }
}

// Takes the access token out of the address the agent printed ("#token=T", or "#/token=T"; also "?token=T", the
// form of older releases), keeps it and rewrites the address without it, so that it stays out of the history and
// of anything the user copies from the address bar. Returns whether the address carried one.
export function adoptAccessToken(win = window, tokens = createTokenStore()) {
  const url = new URL(win.location.href)
  // "#/token=T" is the form the router writes the fragment in before it asks (see takeAccessTokenFromAddress).
  const inFragment = /^#\/?token=([^&]*)/.exec(url.hash)
  const inQuery = url.searchParams.get('token')
  const token = inFragment ? decodeURIComponent(inFragment[1]) : inQuery
  if (inQuery !== null) url.searchParams.delete('token')
  if (inFragment) url.hash = ''
  if (token) tokens.set(token)
  if (inFragment || inQuery !== null) win.history.replaceState(win.history.state, '', url.pathname + url.search + url.hash)
  return !!token
}

function current() {
  if (!transport) {
    const handler = windowHandler()
    transport = handler ? createWindowTransport(handler) : createBrowserTransport()
  }
  return transport
}

// Picks the transport now, so that window.__nolvoBridge exists before the native side first calls it, and in a
// browser keeps the access token before the router reads the address.
export function connectBridge() {
  current()
  if (transport.kind === 'browser' && typeof window !== 'undefined' && window.history?.replaceState) adoptAccessToken()
}

// In a browser, takes an access token that arrived in the address after the page loaded (the printed address
// opened again in this tab), as connectBridge does at load, and opens a refused event stream again at once.
// Returns whether it took one: the caller then goes to the start screen, as a page loaded from that address does.
export function takeAccessTokenFromAddress() {
  const t = current()
  if (t.kind !== 'browser' || typeof window === 'undefined' || !window.history?.replaceState) return false
  if (!adoptAccessToken()) return false
  t.tokenChanged?.()
  return true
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
// Each file is its path, or {pathBytes} for a path its text cannot name (see status.js).
export const ReprocessFiles = (files) => call('ReprocessFiles', files)
export const SelectFolder = () => call('SelectFolder')
export const DirectoryExists = (path) => call('DirectoryExists', path)

// The text a screen shows for a failed call.
export function errorText(e) {
  if (e instanceof Error) return e.message
  return String(e)
}
