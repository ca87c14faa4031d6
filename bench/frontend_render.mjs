#!/usr/bin/env node
// Render benchmark of the web interface in Debian's Chromium: the time from opening the file status screen and the
// log screen until their table is painted, with a fake agent holding 10,000 file states and 10,000 events, beside
// a baseline that renders every row. Also saves a screenshot of each screen at 1600x900.
//
//   node bench/frontend_render.mjs [--dist DIR] [--screenshots DIR] [--runs N] [--rows N]
//                                  [--no-screenshots | --screenshots-only]
//
// Without --dist the interface is built with Vite into build/bench-frontend/dist first. No browser is downloaded:
// playwright-core drives /usr/bin/chromium.
import { execFileSync } from 'node:child_process'
import { existsSync, mkdirSync, readFileSync } from 'node:fs'
import { createServer } from 'node:http'
import { dirname, extname, join, normalize, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { launchChromium } from '../tools/browser/chromium.mjs'

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..')
const frontend = join(root, 'frontend')

function option(name, fallback) {
  const i = process.argv.indexOf(`--${name}`)
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback
}

const runs = Number(option('runs', '15'))
const takeScreenshots = !process.argv.includes('--no-screenshots')
const takeMeasures = !process.argv.includes('--screenshots-only')
const rows = Number(option('rows', '10000'))
const screenshots = option('screenshots', join(root, 'build', 'bench-frontend', 'screenshots'))
let dist = option('dist', '')
if (!dist) {
  dist = join(root, 'build', 'bench-frontend', 'dist')
  execFileSync('npx', ['vite', 'build', '--outDir', dist, '--emptyOutDir', '--logLevel', 'warn'], { cwd: frontend, stdio: 'inherit' })
}
if (!existsSync(join(dist, 'index.html'))) throw new Error(`no index.html in ${dist}`)

const types = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.woff2': 'font/woff2',
  '.ico': 'image/x-icon',
}
const server = createServer((request, response) => {
  const path = normalize(decodeURIComponent(new URL(request.url, 'http://x').pathname))
  const file = join(dist, path === '/' ? 'index.html' : path)
  if (!file.startsWith(dist) || !existsSync(file)) {
    response.writeHead(404).end()
    return
  }
  response.writeHead(200, { 'Content-Type': types[extname(file)] ?? 'application/octet-stream' })
  response.end(readFileSync(file))
})
await new Promise((r) => server.listen(0, '127.0.0.1', r))
const base = `http://127.0.0.1:${server.address().port}/`

const fakeAgent = readFileSync(join(root, 'bench', 'frontend', 'fake_agent.js'), 'utf8')
const browser = await launchChromium()

async function openPage(config, viewport = { width: 1600, height: 900 }) {
  const context = await browser.newContext({ viewport })
  const page = await context.newPage()
  // The interface must request nothing but its own files.
  page.on('request', (request) => {
    if (!request.url().startsWith(base) && !request.url().startsWith('data:')) {
      console.error(`unexpected request: ${request.url()}`)
      process.exitCode = 1
    }
  })
  page.on('pageerror', (e) => console.error(`page error: ${e.message}`))
  await page.addInitScript(`${fakeAgent}\ninstallFakeAgent(${JSON.stringify(config)})`)
  return { context, page }
}

// From the change of location until the frame after the first rows were inserted has been painted; also when
// the agent's answer reached the page (after its JSON text was read), so that reading and rendering show apart.
async function timeToTable(page, hash, operation) {
  await page.evaluate(() => (location.hash = '#/triggers'))
  await page.waitForSelector('[data-testid=trigger-row]')
  return page.evaluate(
    ({ target, operation }) =>
      new Promise((done) => {
        const start = performance.now()
        const observer = new MutationObserver(() => {
          if (!document.querySelector('table tbody tr[data-row]')) return
          observer.disconnect()
          requestAnimationFrame(() =>
            requestAnimationFrame(() => {
              const end = performance.now()
              const answer = window.__nolvoAnswers[operation]
              done({ total: end - start, read: answer.read, render: end - answer.at })
            }),
          )
        })
        observer.observe(document.body, { childList: true, subtree: true })
        location.hash = target
      }),
    { target: hash, operation },
  )
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b)
  return sorted[Math.floor(sorted.length / 2)]
}

async function measure(renderEveryRow, count) {
  const { context, page } = await openPage({ signedIn: true, files: rows, events: rows, renderEveryRow })
  await page.goto(`${base}#/triggers`)
  await page.waitForSelector('[data-testid=trigger-row]')
  const results = {}
  for (const [name, hash, operation] of [
    ['status', '#/status', 'GetFileTaskStates'],
    ['logs', '#/logs', 'GetEvents'],
  ]) {
    const first = await timeToTable(page, hash, operation)
    const rest = []
    for (let i = 0; i < count; i++) rest.push(await timeToTable(page, hash, operation))
    const rendered = await page.evaluate(() => document.querySelectorAll('table tbody tr[data-row]').length)
    results[name] = {
      first: first.total,
      total: median(rest.map((r) => r.total)),
      read: median(rest.map((r) => r.read)),
      render: median(rest.map((r) => r.render)),
      minTotal: Math.min(...rest.map((r) => r.total)),
      rendered,
    }
  }
  await context.close()
  return results
}

const fmt = (ms) => `${ms.toFixed(1)} ms`.padStart(10)
function report(title, results) {
  console.log(title)
  for (const [name, r] of Object.entries(results)) {
    console.log(
      `  ${name.padEnd(7)} first ${fmt(r.first)} | median: total ${fmt(r.total)}, reading the answer ${fmt(r.read)}, ` +
        `answer to paint ${fmt(r.render)} | fastest total ${fmt(r.minTotal)} | rows in the DOM ${r.rendered}`,
    )
  }
}

if (takeMeasures) {
  console.log(`Time to first paint of the table, ${rows} rows, Chromium ${browser.version()}, ${runs} runs after the first`)
  report('rows in view only (as shipped):', await measure(false, runs))
  report('baseline, every row rendered:', await measure(true, Math.min(runs, 3)))
}

if (takeScreenshots) {
  // Screenshots of every screen with a small fake agent.
  mkdirSync(screenshots, { recursive: true })
  async function shoot(name, hash, ready, config = {}, act = null) {
    const { context, page } = await openPage({ signedIn: true, files: 40, events: 40, ...config })
    await page.goto(`${base}${hash}`)
    await page.waitForSelector(ready)
    if (act) await act(page)
    await page.evaluate(() => document.fonts.ready)
    await page.waitForTimeout(400)
    await page.screenshot({ path: join(screenshots, `${name}.png`) })
    await context.close()
  }
  await shoot('login', '#/login', 'input#code', { signedIn: false }, (p) => p.fill('input#code', 'AB12C'))
  await shoot('triggers', '#/triggers', '[data-testid=trigger-row]')
  await shoot('trigger-editor', '#/triggers/p4/t4', 'input#folder', {}, async (p) => {
    await p.click('button[type=submit]')
    await p.waitForSelector('#folder-error')
  })
  await shoot('triggers-empty', '#/triggers', '[data-testid=empty-state]', { noTriggers: true })
  await shoot('exporters', '#/exporters', '[data-testid=exporter-row]')
  await shoot('exporter-editor', '#/exporters/p1/e1', 'input#folder')
  await shoot('status', '#/status', 'table tbody tr[data-row]')
  await shoot('status-retry-dialog', '#/status', 'table tbody tr[data-row]', {}, (p) => p.click('tbody button'))
  await shoot('status-10000-scrolled', '#/status', 'table tbody tr[data-row]', { files: 10_000 }, async (p) => {
    await p.evaluate(() => window.scrollTo(0, 200_000))
    await p.waitForTimeout(300)
  })
  await shoot('status-loading', '#/status', '[role=status]', { hang: 'GetFileTaskStates' })
  await shoot('status-error', '#/status', '[role=alert]', { failStatus: true })
  await shoot('status-empty', '#/status', 'main p', { files: 0 })
  await shoot('logs', '#/logs', 'table tbody tr[data-row]')
  await shoot('log-entry-export', '#/logs/Ev00000000000000000002', 'dl')
  await shoot('log-entry-trigger-error', '#/logs/Ev00000000000000000004', 'dl')
  // The sidebar below 1280 pixels shows icons only until the pointer is over it.
  async function shootAt1279() {
    for (const [width, hover] of [[1279, false], [1279, true], [1280, false]]) {
      const { context, page } = await openPage({ signedIn: true, files: 40, events: 40 }, { width, height: 900 })
      await page.goto(`${base}#/triggers`)
      await page.waitForSelector('[data-testid=trigger-row]')
      if (hover) await page.hover('nav')
      await page.evaluate(() => document.fonts.ready)
      await page.waitForTimeout(400)
      await page.screenshot({ path: join(screenshots, `sidebar-${width}${hover ? '-hover' : ''}.png`) })
      await context.close()
    }
  }
  await shootAt1279()
  console.log(`screenshots in ${screenshots}`)
}

await browser.close()
server.close()
