import { afterEach, describe, expect, it, vi } from 'vitest'
import {
  TOKEN_KEY,
  adoptAccessToken,
  createBrowserTransport,
  createEventParser,
  createTokenStore,
  createWindowTransport,
} from '../src/bridge.js'

describe('window transport', () => {
  afterEach(() => delete window.__nolvoBridge)

  function setup() {
    const posted = []
    const transport = createWindowTransport({ postMessage: (m) => posted.push(m) })
    return { posted, transport }
  }

  it('posts the operation with an id and settles the call the native side answers', async () => {
    const { posted, transport } = setup()
    const first = transport.call('GetTrigger', ['p', 't'])
    const second = transport.call('DirectoryExists', ['/x'])
    expect(posted).toEqual([
      { id: 1, operation: 'GetTrigger', arguments: ['p', 't'] },
      { id: 2, operation: 'DirectoryExists', arguments: ['/x'] },
    ])
    // Answers may come in any order; each reaches its own call.
    window.__nolvoBridge.resolve(2, true, false)
    window.__nolvoBridge.resolve(1, false, 'Trigger not found')
    await expect(second).resolves.toBe(false)
    await expect(first).rejects.toThrow('Trigger not found')
  })

  it.each([
    ['a result', true, { a: 1 }, { a: 1 }],
    ['no result', true, undefined, null],
    ['null', true, null, null],
  ])('resolves with %s', async (_, ok, value, expected) => {
    const { transport } = setup()
    const call = transport.call('X', [])
    window.__nolvoBridge.resolve(1, ok, value)
    await expect(call).resolves.toEqual(expected)
  })

  it('ignores answers to unknown or already settled ids', async () => {
    const { transport } = setup()
    const call = transport.call('IsLoggedIn', [])
    window.__nolvoBridge.resolve(7, true, false)
    window.__nolvoBridge.resolve(1, true, true)
    window.__nolvoBridge.resolve(1, false, 'late')
    await expect(call).resolves.toBe(true)
  })

  it('fails the call when posting throws', async () => {
    const transport = createWindowTransport({
      postMessage() {
        throw new Error('handler gone')
      },
    })
    await expect(transport.call('IsLoggedIn', [])).rejects.toThrow('handler gone')
  })

  it('delivers core events to subscribers until they unsubscribe', () => {
    const { transport } = setup()
    const seen = []
    const stop = transport.on('triggersUpdated', () => seen.push('a'))
    transport.on('triggersUpdated', () => seen.push('b'))
    window.__nolvoBridge.emit('triggersUpdated')
    stop()
    window.__nolvoBridge.emit('triggersUpdated')
    window.__nolvoBridge.emit('other')
    expect(seen).toEqual(['a', 'b', 'b'])
  })
})

describe('browser transport', () => {
  function respond(status, body) {
    return vi.fn(async () => new Response(body, { status }))
  }

  function tokens(value = '') {
    return { value, get() { return this.value }, set(t) { this.value = t } }
  }

  it('posts the arguments as a JSON array to /api/<Operation> with the access token and no cookie', async () => {
    const fetch = respond(200, '{"id":{"projectId":"p","triggerId":"t"}}')
    const transport = createBrowserTransport(fetch, { tokens: tokens('f00d') })
    await expect(transport.call('GetTrigger', ['p', 't'])).resolves.toEqual({ id: { projectId: 'p', triggerId: 't' } })
    const [url, init] = fetch.mock.calls[0]
    expect(url).toBe('/api/GetTrigger')
    expect(init.method).toBe('POST')
    expect(init.credentials).toBe('omit')
    expect(init.headers.Authorization).toBe('Bearer f00d')
    expect(JSON.parse(init.body)).toEqual(['p', 't'])
  })

  it('sends no Authorization header while it knows no token, and the current one once it does', async () => {
    const fetch = respond(200, 'true')
    const store = tokens()
    const transport = createBrowserTransport(fetch, { tokens: store })
    await transport.call('IsLoggedIn', [])
    store.set('beef')
    await transport.call('IsLoggedIn', [])
    expect(fetch.mock.calls.map(([, init]) => init.headers.Authorization)).toEqual([undefined, 'Bearer beef'])
  })

  it.each([
    ['the error member', 500, '{"error":"panic: boom"}', 'panic: boom'],
    ['a refusal', 401, '{"error":"unauthorised"}', 'unauthorised'],
    ['a body that is not JSON', 502, 'Bad Gateway', 'Bad Gateway'],
    ['an empty body', 404, '', '404'],
  ])('fails with %s', async (_, status, body, text) => {
    const transport = createBrowserTransport(respond(status, body), { tokens: tokens() })
    await expect(transport.call('Nope', [])).rejects.toThrow(text)
  })

  it.each([
    ['null', 'null', null],
    ['an empty body', '', null],
    ['an empty list', '[]', []],
    ['false', 'false', false],
  ])('reads %s as a result', async (_, body, value) => {
    const transport = createBrowserTransport(respond(200, body), { tokens: tokens() })
    await expect(transport.call('GetEvents', [])).resolves.toEqual(value)
  })
})

describe('event stream format', () => {
  // Keep-alive comments, a "retry" field, every line ending, an event with data, one without a name and one
  // without data.
  const stream =
    'retry: 2000\r\n: connected\r\n\r\n' +
    'event: triggersUpdated\ndata: triggersUpdated\n\n' +
    ': keep-alive\r\r' +
    'data: x\n\n' +
    'event:triggersUpdated\r\n\r\n' +
    'event: other\r\ndata\r\n\r\n'
  const expected = ['triggersUpdated', 'message', 'triggersUpdated', 'other']

  function parse(chunks) {
    const seen = []
    const parser = createEventParser((name) => seen.push(name))
    for (const chunk of chunks) parser.push(chunk)
    return seen
  }

  it('reads the events whole', () => {
    expect(parse([stream])).toEqual(expected)
  })

  it('reads the same events whatever the chunks, even a CRLF split in two', () => {
    for (let i = 1; i < stream.length; i++) {
      expect(parse([stream.slice(0, i), stream.slice(i)]), `split at ${i}`).toEqual(expected)
    }
    expect(parse([...stream])).toEqual(expected)
  })

  it('dispatches nothing for an event that is not finished by a blank line', () => {
    expect(parse(['event: triggersUpdated\ndata: x\n'])).toEqual([])
  })
})

describe('browser event stream', () => {
  // A fake /api/events: each request gets a stream the test writes to, ends or refuses.
  function fakeServer() {
    const connections = []
    const fetch = vi.fn(async (url, init) => {
      if (url !== '/api/events') return new Response('null', { status: 200 })
      const connection = { init, refused: false }
      connections.push(connection)
      if (connection.refuseWith) return new Response('', { status: connection.refuseWith })
      let controller
      const body = new ReadableStream({ start: (c) => (controller = c) })
      init.signal.addEventListener('abort', () => controller.error(new DOMException('aborted', 'AbortError')))
      const encoder = new TextEncoder()
      connection.send = (text) => controller.enqueue(encoder.encode(text))
      connection.end = () => controller.close()
      return new Response(body, { status: 200, headers: { 'Content-Type': 'text/event-stream' } })
    })
    return { fetch, connections }
  }

  function timers() {
    const pending = []
    return {
      pending,
      setTimer: (fn, ms) => pending.push({ fn, ms }) && pending.length,
      clearTimer: (id) => (pending[id - 1].fn = null),
      async fire() {
        const next = pending.shift()
        next.fn?.()
        await flushPromises()
        return next.ms
      },
    }
  }

  const flushPromises = () => new Promise((done) => setTimeout(done, 0))

  it('opens one stream with the token and hands its events to the subscribers until they leave', async () => {
    const server = fakeServer()
    const transport = createBrowserTransport(server.fetch, { tokens: { get: () => 'c0de', set() {} }, ...timers() })
    let count = 0
    const stop = transport.on('triggersUpdated', () => count++)
    transport.on('triggersUpdated', () => count++)
    await flushPromises()
    expect(server.connections).toHaveLength(1)
    expect(server.connections[0].init.headers.Authorization).toBe('Bearer c0de')
    expect(server.connections[0].init.credentials).toBe('omit')
    server.connections[0].send('event: triggersUpdated\ndata: triggersUpdated\n\n')
    await flushPromises()
    stop()
    server.connections[0].send(': keep-alive\n\nevent: triggersUpdated\ndata: triggersUpdated\n\n')
    await flushPromises()
    expect(count).toBe(3)
    transport.close()
  })

  it('opens the stream again after a drop and hands on what the new one starts with', async () => {
    const server = fakeServer()
    const clock = timers()
    const transport = createBrowserTransport(server.fetch, { tokens: { get: () => 't', set() {} }, ...clock })
    const seen = []
    transport.on('triggersUpdated', () => seen.push(server.connections.length))
    await flushPromises()
    server.connections[0].send('event: triggersUpdated\ndata: x\n\n')
    server.connections[0].end()
    await flushPromises()
    expect(clock.pending.map((t) => t.ms)).toEqual([1000])
    await clock.fire()
    expect(server.connections).toHaveLength(2)
    server.connections[1].send('event: triggersUpdated\ndata: x\n\n')
    await flushPromises()
    expect(seen).toEqual([1, 2])
    transport.close()
  })

  it('backs off while the stream is refused and starts over once one delivered', async () => {
    const server = fakeServer()
    const clock = timers()
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {})
    server.fetch.mockImplementation(async () => new Response('{"error":"unauthorised"}', { status: 401 }))
    const transport = createBrowserTransport(server.fetch, {
      tokens: { get: () => '', set() {} },
      delays: [10, 20, 40],
      ...clock,
    })
    transport.on('triggersUpdated', () => {})
    await flushPromises()
    const waits = []
    for (let i = 0; i < 4; i++) waits.push(await clock.fire())
    expect(waits).toEqual([10, 20, 40, 40])
    expect(errors).toHaveBeenCalled()
    server.fetch.mockReset()
    const open = fakeServer()
    server.fetch.mockImplementation(open.fetch)
    await clock.fire()
    open.connections[0].send(': hello\n\n')
    open.connections[0].end()
    await flushPromises()
    expect(clock.pending.map((t) => t.ms)).toEqual([10])
    transport.close()
  })

  it('stays closed once closed, also when a reconnection was due', async () => {
    const server = fakeServer()
    const clock = timers()
    const transport = createBrowserTransport(server.fetch, { tokens: { get: () => '', set() {} }, ...clock })
    transport.on('triggersUpdated', () => {})
    await flushPromises()
    server.connections[0].end()
    await flushPromises()
    transport.close()
    await clock.fire()
    expect(server.connections).toHaveLength(1)
    // Closing an open stream aborts its request and schedules nothing.
    const second = fakeServer()
    const other = timers()
    const t2 = createBrowserTransport(second.fetch, { tokens: { get: () => '', set() {} }, ...other })
    t2.on('triggersUpdated', () => {})
    await flushPromises()
    t2.close()
    await flushPromises()
    expect(second.connections[0].init.signal.aborted).toBe(true)
    expect(other.pending).toEqual([])
  })

  // The Web Locks and BroadcastChannel of one origin as a browser keeps them for its tabs: the lock goes to the
  // waiting requests in turn, an aborted request leaves the queue, and a message reaches every other open channel.
  function browserOrigin() {
    const waiting = []
    let held = false
    const channels = new Set()
    function grant() {
      if (held || waiting.length === 0) return
      held = true
      waiting.shift().run()
    }
    const locks = {
      request(name, options, callback) {
        return new Promise((resolve, reject) => {
          const entry = {
            run: () =>
              Promise.resolve()
                .then(() => callback({ name }))
                .then(resolve, reject)
                .finally(() => {
                  held = false
                  grant()
                }),
          }
          options.signal?.addEventListener('abort', () => {
            const i = waiting.indexOf(entry)
            if (i < 0) return
            waiting.splice(i, 1)
            reject(new DOMException('aborted', 'AbortError'))
          })
          waiting.push(entry)
          grant()
        })
      },
    }
    function openChannel() {
      const channel = {
        onmessage: null,
        postMessage(data) {
          for (const other of channels) {
            if (other !== channel) setTimeout(() => other.onmessage?.({ data: structuredClone(data) }), 0)
          }
        },
        close: () => channels.delete(channel),
      }
      channels.add(channel)
      return channel
    }
    return { locks, openChannel }
  }

  // The stream's read, then the channel's delivery to the other tabs.
  const delivered = () => flushPromises().then(flushPromises)

  function tabs(count, server, origin) {
    return Array.from({ length: count }, () => {
      const tab = { seen: 0 }
      tab.transport = createBrowserTransport(server.fetch, { tokens: { get: () => 'c0de', set() {} }, ...timers(), ...origin })
      tab.transport.on('triggersUpdated', () => tab.seen++)
      return tab
    })
  }

  it('opens one stream for all tabs of a browser and hands its events to every tab', async () => {
    const server = fakeServer()
    const open = tabs(3, server, browserOrigin())
    await flushPromises()
    expect(server.connections).toHaveLength(1)
    expect(server.connections[0].init.headers.Authorization).toBe('Bearer c0de')
    server.connections[0].send('event: triggersUpdated\ndata: x\n\nevent: other\ndata: x\n\n')
    await delivered()
    expect(open.map((t) => t.seen)).toEqual([1, 1, 1])
    for (const tab of open) tab.transport.close()
  })

  it('passes the stream on when the tab holding it closes, skipping tabs closed while they waited', async () => {
    const server = fakeServer()
    const [first, second, third] = tabs(3, server, browserOrigin())
    await flushPromises()
    second.transport.close()
    first.transport.close()
    await flushPromises()
    expect(server.connections[0].init.signal.aborted).toBe(true)
    expect(server.connections).toHaveLength(2)
    server.connections[1].send('event: triggersUpdated\ndata: x\n\n')
    await delivered()
    expect([first.seen, second.seen, third.seen]).toEqual([0, 0, 1])
    third.transport.close()
    await flushPromises()
    expect(server.connections[1].init.signal.aborted).toBe(true)
  })
})

describe('access token in the address', () => {
  afterEach(() => window.history.replaceState(null, '', '/'))

  function store(value = '') {
    return { value, get() { return this.value }, set(t) { this.value = t } }
  }

  it.each([
    ['the printed fragment', '/#token=ab12', 'ab12', '/'],
    ['the printed fragment as the router rewrote it', '/#/token=ab12', 'ab12', '/'],
    ['the query of older releases, keeping the route', '/?token=ab12&x=1#/status', 'ab12', '/?x=1#/status'],
    ['a route only', '/#/logs/abc', 'kept', '/#/logs/abc'],
    ['an empty token', '/#token=', 'kept', '/'],
  ])('from %s', (_, address, token, left) => {
    window.history.replaceState(null, '', address)
    const tokens = store('kept')
    adoptAccessToken(window, tokens)
    expect(tokens.value).toBe(token)
    expect(window.location.pathname + window.location.search + window.location.hash).toBe(left)
  })

  it('keeps the token in the origin\'s local storage, where a later page finds it', () => {
    window.history.replaceState(null, '', '/#token=cafe')
    adoptAccessToken(window, createTokenStore(localStorage))
    expect(localStorage.getItem(TOKEN_KEY)).toBe('cafe')
    expect(createTokenStore(localStorage).get()).toBe('cafe')
  })

  it('keeps the token for the page when local storage refuses it', () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {})
    const refusing = {
      getItem() {
        throw new Error('denied')
      },
      setItem() {
        throw new Error('denied')
      },
    }
    const tokens = createTokenStore(refusing)
    tokens.set('cafe')
    expect(tokens.get()).toBe('cafe')
    expect(errors).toHaveBeenCalled()
  })
})

describe('connecting', () => {
  afterEach(() => {
    delete window.webkit
    delete window.__nolvoBridge
    window.history.replaceState(null, '', '/')
  })

  it('in the window, makes the answer hook exist before any call', async () => {
    const { connectBridge, setTransport } = await import('../src/bridge.js')
    setTransport(null)
    window.webkit = { messageHandlers: { bridge: { postMessage() {} } } }
    connectBridge()
    expect(typeof window.__nolvoBridge.emit).toBe('function')
  })

  it('in a browser, takes the access token out of the address and keeps the route', async () => {
    const { connectBridge, setTransport } = await import('../src/bridge.js')
    setTransport(null)
    window.history.replaceState(null, '', '/?token=abc123&x=1#/status')
    connectBridge()
    expect(window.location.search).toBe('?x=1')
    expect(window.location.hash).toBe('#/status')
    expect(localStorage.getItem(TOKEN_KEY)).toBe('abc123')
  })
})
