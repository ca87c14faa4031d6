import { afterEach, describe, expect, it, vi } from 'vitest'
import { createBrowserTransport, createWindowTransport } from '../src/bridge.js'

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

  it('posts the arguments as a JSON array to /api/<Operation>, same-origin', async () => {
    const fetch = respond(200, '{"id":{"projectId":"p","triggerId":"t"}}')
    const transport = createBrowserTransport(fetch, null)
    await expect(transport.call('GetTrigger', ['p', 't'])).resolves.toEqual({ id: { projectId: 'p', triggerId: 't' } })
    const [url, init] = fetch.mock.calls[0]
    expect(url).toBe('/api/GetTrigger')
    expect(init.method).toBe('POST')
    expect(init.credentials).toBe('same-origin')
    expect(JSON.parse(init.body)).toEqual(['p', 't'])
  })

  it.each([
    ['the error member', 500, '{"error":"panic: boom"}', 'panic: boom'],
    ['a refusal', 401, '{"error":"unauthorised"}', 'unauthorised'],
    ['a body that is not JSON', 502, 'Bad Gateway', 'Bad Gateway'],
    ['an empty body', 404, '', '404'],
  ])('fails with %s', async (_, status, body, text) => {
    const transport = createBrowserTransport(respond(status, body), null)
    await expect(transport.call('Nope', [])).rejects.toThrow(text)
  })

  it.each([
    ['null', 'null', null],
    ['an empty body', '', null],
    ['an empty list', '[]', []],
    ['false', 'false', false],
  ])('reads %s as a result', async (_, body, value) => {
    const transport = createBrowserTransport(respond(200, body), null)
    await expect(transport.call('GetEvents', [])).resolves.toEqual(value)
  })

  it('opens one event stream and hands its events to subscribers', () => {
    const sources = []
    class FakeEventSource {
      constructor(url) {
        this.url = url
        this.listeners = {}
        sources.push(this)
      }
      addEventListener(name, fn) {
        ;(this.listeners[name] ??= []).push(fn)
      }
    }
    const transport = createBrowserTransport(respond(200, 'null'), FakeEventSource)
    let count = 0
    const stop = transport.on('triggersUpdated', () => count++)
    transport.on('triggersUpdated', () => count++)
    expect(sources).toHaveLength(1)
    expect(sources[0].url).toBe('/api/events')
    sources[0].listeners.triggersUpdated.forEach((fn) => fn())
    stop()
    sources[0].listeners.triggersUpdated.forEach((fn) => fn())
    expect(count).toBe(3)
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
  })
})
