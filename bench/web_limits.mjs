#!/usr/bin/env node
// Browser mode under clients without the token: the agent's memory and the time a signed-in call takes while
// sixteen connections each offer 20 MB of header lines, and while 300 connections send nothing and sixteen send a
// header line every half second; how much of the headers one connection got in, and how long the slow clients
// lasted. Runs `nolvo-fsa --headless --web-address 127.0.0.1:0` of an existing build in a scratch configuration
// directory.
//
//   node bench/web_limits.mjs            (NOLVO_BUILD_DIR, default build/release)
import { spawn } from 'node:child_process'
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs'
import { request } from 'node:http'
import { connect } from 'node:net'
import { tmpdir } from 'node:os'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..')
const agentBinary = join(root, process.env.NOLVO_BUILD_DIR ?? 'build/release', 'src', 'nolvo-fsa')
const work = mkdtempSync(join(tmpdir(), 'nolvo-web-limits-'))

const sleep = (ms) => new Promise((done) => setTimeout(done, ms))

function statusMiB(pid, key) {
  const line = readFileSync(`/proc/${pid}/status`, 'utf8').split('\n').find((l) => l.startsWith(key))
  return Number(line.split(/\s+/)[1]) / 1024
}
const threads = (pid) => readdirSync(`/proc/${pid}/task`).length

function startAgent() {
  const agent = spawn(agentBinary, ['--config-dir', join(work, 'config'), '--headless', '--web-address', '127.0.0.1:0'], {
    stdio: ['ignore', 'pipe', 'inherit'],
  })
  return new Promise((done, fail) => {
    let out = ''
    agent.stdout.on('data', (data) => {
      out += data
      const found = out.match(/http:\/\/127\.0\.0\.1:(\d+)\/#token=([0-9a-f]{64})/)
      if (found) done({ agent, port: Number(found[1]), token: found[2] })
    })
    agent.on('exit', (code) => fail(new Error(`the agent ended with ${code} before printing its address`)))
  })
}

// One signed-in call; its time in milliseconds.
function call(port, token) {
  const started = performance.now()
  return new Promise((done, fail) => {
    const req = request(
      { host: '127.0.0.1', port, method: 'POST', path: '/api/IsLoggedIn', agent: false, timeout: 30000,
        headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' } },
      (res) => {
        res.resume()
        res.on('end', () => (res.statusCode === 200 ? done(performance.now() - started) : fail(new Error(`status ${res.statusCode}`))))
      },
    )
    req.on('error', fail)
    req.on('timeout', () => req.destroy(new Error('no answer within 30 s')))
    req.end('[]')
  })
}

// Calls one after the other until `running()` turns false; the slowest time and the number of calls.
async function callWhile(port, token, running) {
  let slowest = 0
  let calls = 0
  while (running()) {
    slowest = Math.max(slowest, await call(port, token))
    calls++
    await sleep(50)
  }
  return { slowest, calls }
}

// Offers `total` bytes of header lines; resolves with the bytes the connection took before the server ended it.
function headerFlood(port, total) {
  return new Promise((done) => {
    const socket = connect(port, '127.0.0.1')
    const lines = Buffer.from('a:b\r\n'.repeat(200))
    let taken = 0
    const pump = () => {
      while (taken < total && !socket.destroyed) {
        taken += lines.length
        if (!socket.write(lines)) return socket.once('drain', pump)
      }
      socket.end()
    }
    socket.on('connect', () => {
      socket.write(`GET / HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n`)
      pump()
    })
    socket.on('data', () => socket.destroy())
    socket.on('error', () => socket.destroy())
    socket.on('close', () => done(Math.max(0, taken - socket.writableLength)))
  })
}

// Sends a header line every `everyMs` for up to `forMs`; resolves with how long the connection lasted.
function slowClient(port, everyMs, forMs) {
  return new Promise((done) => {
    const started = performance.now()
    const socket = connect(port, '127.0.0.1')
    let timer
    socket.on('connect', () => {
      socket.write(`GET / HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n`)
      timer = setInterval(() => {
        if (performance.now() - started > forMs) socket.destroy()
        else socket.write('x-slow: 1\r\n')
      }, everyMs)
    })
    socket.on('error', () => socket.destroy())
    socket.on('close', () => {
      clearInterval(timer)
      done(performance.now() - started)
    })
  })
}

function idleClient(port) {
  const socket = connect(port, '127.0.0.1')
  socket.on('error', () => socket.destroy())
  socket.on('end', () => socket.destroy())
  socket.resume()
  return socket
}

const { agent, port, token } = await startAgent()
try {
  await sleep(1000)
  const rows = []
  const row = (measure, value) => rows.push({ measure, value })
  const idleCall = await call(port, token)
  row('agent memory at rest (VmRSS, MiB)', statusMiB(agent.pid, 'VmRSS:').toFixed(1))
  row('agent threads at rest', threads(agent.pid))
  row('signed-in call at rest (ms)', idleCall.toFixed(1))

  let flooding = true
  const calling = callWhile(port, token, () => flooding)
  const taken = await Promise.all(Array.from({ length: 16 }, () => headerFlood(port, 20 * 1024 * 1024)))
  flooding = false
  const duringFlood = await calling
  row('16 header floods: most bytes one connection took (KiB)', (Math.max(...taken) / 1024).toFixed(0))
  row('16 header floods: agent peak memory (VmHWM, MiB)', statusMiB(agent.pid, 'VmHWM:').toFixed(1))
  row('16 header floods: slowest signed-in call (ms)', duringFlood.slowest.toFixed(1))

  // The slow clients alone first: among 300 idle connections they would be the oldest to make room for new ones,
  // and their time would show that instead of the deadline for a request head.
  let slowRunning = true
  const slow = Promise.all(Array.from({ length: 16 }, () => slowClient(port, 500, 30000)))
  const callingBesideSlow = callWhile(port, token, () => slowRunning)
  const lasted = await slow
  slowRunning = false
  const besideSlow = await callingBesideSlow
  row('16 slow clients (a header line every 500 ms): cut off after (s)',
    `${(Math.min(...lasted) / 1000).toFixed(1)}..${(Math.max(...lasted) / 1000).toFixed(1)}`)
  row('16 slow clients: slowest signed-in call (ms)', besideSlow.slowest.toFixed(1))

  const idle = Array.from({ length: 300 }, () => idleClient(port))
  let idleRunning = true
  const callingBesideIdle = callWhile(port, token, () => idleRunning)
  await sleep(3000)
  row('300 idle clients: agent threads', threads(agent.pid))
  row('300 idle clients: connections still open after 3 s', idle.filter((socket) => !socket.destroyed && socket.readyState === 'open').length)
  await sleep(5000)
  idleRunning = false
  const besideIdle = await callingBesideIdle
  row('300 idle clients: signed-in calls in 8 s', besideIdle.calls)
  row('300 idle clients: slowest signed-in call (ms)', besideIdle.slowest.toFixed(1))
  row('agent memory afterwards (VmRSS, MiB)', statusMiB(agent.pid, 'VmRSS:').toFixed(1))
  for (const socket of idle) socket.destroy()
  console.table(rows)
} finally {
  agent.kill('SIGTERM')
  rmSync(work, { recursive: true, force: true })
}
