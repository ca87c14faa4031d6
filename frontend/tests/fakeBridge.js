// A stand-in for the agent behind the bridge: each operation answers from a handler the test sets (a value, or a
// function of the arguments that may throw or return a promise); every call is recorded.
import { setTransport } from '../src/bridge.js'

export function createFakeBridge({ canSelectFolder = true } = {}) {
  const handlers = new Map()
  const listeners = new Map()
  const calls = []
  const fake = {
    kind: 'fake',
    canSelectFolder,
    calls,
    answer(operation, handler) {
      handlers.set(operation, handler)
      return fake
    },
    fail(operation, text) {
      handlers.set(operation, () => {
        throw new Error(text)
      })
      return fake
    },
    callsOf(operation) {
      return calls.filter((c) => c.operation === operation).map((c) => c.args)
    },
    async call(operation, args) {
      calls.push({ operation, args })
      if (!handlers.has(operation)) throw new Error(`no answer for ${operation}`)
      const handler = handlers.get(operation)
      return typeof handler === 'function' ? handler(...args) : structuredClone(handler)
    },
    on(name, fn) {
      if (!listeners.has(name)) listeners.set(name, new Set())
      listeners.get(name).add(fn)
      return () => listeners.get(name).delete(fn)
    },
    listenerCount(name) {
      return listeners.get(name)?.size ?? 0
    },
    emit(name) {
      for (const fn of [...(listeners.get(name) ?? [])]) fn()
    },
  }
  setTransport(fake)
  return fake
}

// A promise the test settles by hand, to hold a call open.
export function deferred() {
  let resolve, reject
  const promise = new Promise((res, rej) => {
    resolve = res
    reject = rej
  })
  return { promise, resolve, reject }
}
