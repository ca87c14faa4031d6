#!/usr/bin/env node
// Stands between playwright-core and Debian's Firefox ESR, in the browser's place: starts the Firefox that
// NOLVO_FIREFOX names with the arguments it was given, and relays the WebDriver BiDi connection, answering the
// few commands this Firefox does not know (playwright-core sends them to every new page, for emulations that
// these tests never ask for) as if they were done. Everything else passes through untouched. Ends with Firefox.
import { spawn } from 'node:child_process'
import { createRequire } from 'node:module'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..')
const { ws: WebSocket, wsServer: WebSocketServer } = createRequire(join(root, 'frontend', 'package.json'))(
  'playwright-core/lib/utilsBundle',
)

// Emulations of media features and the like: without them a page is shown as it is, which is what the tests see.
const NOT_KNOWN_HERE = new Set(['emulation.setMediaFeaturesOverride'])

const firefox = spawn(process.env.NOLVO_FIREFOX || '/usr/bin/firefox-esr', process.argv.slice(2), {
  stdio: ['ignore', 'inherit', 'pipe'],
})
for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP']) process.on(signal, () => firefox.kill(signal))
firefox.on('exit', (code, signal) => process.exit(code ?? (signal ? 1 : 0)))

function relay(client, upstreamUrl) {
  const upstream = new WebSocket(upstreamUrl, { perMessageDeflate: false })
  const waiting = []
  const sent = new Map() // id -> method, for the commands answered here if Firefox does not know them
  client.on('message', (data) => {
    const text = data.toString()
    try {
      const message = JSON.parse(text)
      if (NOT_KNOWN_HERE.has(message.method)) sent.set(message.id, message.method)
    } catch {
      // not JSON: Firefox answers it
    }
    if (upstream.readyState === WebSocket.OPEN) upstream.send(text)
    else waiting.push(text)
  })
  upstream.on('open', () => {
    for (const text of waiting.splice(0)) upstream.send(text)
  })
  upstream.on('message', (data) => {
    let text = data.toString()
    try {
      const message = JSON.parse(text)
      if (sent.has(message.id)) {
        sent.delete(message.id)
        if (message.type === 'error' && message.error === 'unknown command') {
          text = JSON.stringify({ type: 'success', id: message.id, result: {} })
        }
      }
    } catch {
      // passed on as it came
    }
    client.send(text)
  })
  const closeBoth = () => {
    client.close()
    upstream.close()
  }
  client.on('close', closeBoth)
  upstream.on('close', closeBoth)
  client.on('error', closeBoth)
  upstream.on('error', closeBoth)
}

let buffered = ''
let listening = false
firefox.stderr.on('data', (chunk) => {
  if (listening) {
    process.stderr.write(chunk)
    return
  }
  buffered += chunk
  const lines = buffered.split('\n')
  buffered = lines.pop()
  for (const line of lines) {
    const match = /WebDriver BiDi listening on (ws:\/\/\S+)/.exec(line)
    if (!match || listening) {
      process.stderr.write(`${line}\n`)
      continue
    }
    listening = true
    const upstream = match[1]
    const server = new WebSocketServer({ host: '127.0.0.1', port: 0, perMessageDeflate: false })
    server.on('connection', (client, request) => relay(client, upstream + request.url))
    server.on('listening', () => {
      process.stderr.write(`WebDriver BiDi listening on ws://127.0.0.1:${server.address().port}\n`)
      if (buffered) process.stderr.write(buffered)
      buffered = ''
    })
  }
})
