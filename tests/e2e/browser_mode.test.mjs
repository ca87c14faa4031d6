#!/usr/bin/env node
// The web interface in browser mode, end to end: the real agent (`nolvo-fsa --headless --web-address`) against the
// cloud simulator, driven through Debian's Chromium as a user would at 1600x900. Opens the printed address (its
// token moves into the page's local storage), signs in with the key retrieval code, binds the trigger folder by
// typing its path and switches it off and on, changes the address from one trigger's editor to another's, binds
// the exporter, drops files and follows them to "Completed" on the status screen, retries a file that the service
// failed through the retry dialog until its new task completes, opens the activity log and moves between two of
// its entries, checks the exports on disk and the sidebar at 1279 and 1280 pixels, retries files that vanished
// from "failed", comes back in a restarted browser at the plain address and follows the agent in ten tabs. Then,
// in Chromium and in Debian's Firefox ESR side by side, shows a failed file whose name is not UTF-8 (and retries
// it), and after a restart of the agent with a new token opens the printed address again in the open tabs, which
// land signed in on the start screen without loading again. On every screen it runs axe-core (no "serious" or
// "critical" finding); on Chromium's it also compares the computed colours with the palette and goes round the
// controls with the keyboard. Saves a screenshot of every screen.
//
//   node tests/e2e/browser_mode.test.mjs --agent PATH --simulator PATH [--screenshots DIR] [--chromium PATH]
//                                        [--firefox PATH]
//
// ctest runs it with the built programs (tests/CMakeLists.txt). Steps wait on the page's state or on the
// simulator's and the disk's, never for a fixed time; the first failing step ends the run, saves "failure.png",
// prints the end of the agent's log and fails with exit status 1. Every child process is stopped in any case.
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { createWriteStream, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { createRequire } from 'node:module'
import { tmpdir } from 'node:os'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { DEFAULT_CHROMIUM, launchChromium } from '../../tools/browser/chromium.mjs'
import { DEFAULT_FIREFOX, launchFirefox } from '../../tools/browser/firefox.mjs'

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..')

function option(name, fallback) {
  const i = process.argv.indexOf(`--${name}`)
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback
}
const agentBinary = option('agent', join(root, 'build', 'debug', 'src', 'nolvo-fsa'))
const simulatorBinary = option('simulator', join(root, 'build', 'debug', 'tools', 'cloud-sim', 'nolvo-cloud-sim'))
const screenshots = option('screenshots', join(root, 'build', 'debug', 'screenshots', 'e2e'))
const chromiumPath = option('chromium', DEFAULT_CHROMIUM)
const firefoxPath = option('firefox', DEFAULT_FIREFOX)

// Long enough for a loaded machine; the discovery, export and status loops of the agent each wait up to 10 s.
const LONG = 90_000
const SHORT = 20_000
// Ends a run that hangs anyway before ctest's own time-out would kill this process and leave its children.
const WATCHDOG_MS = 420_000

// The accessibility checker, from the interface's npm packages (the committed lock file).
const axeSource = readFileSync(createRequire(join(root, 'frontend', 'package.json')).resolve('axe-core/axe.min.js'), 'utf8')

// The palette the screens are drawn in.
const colour = {
  nearBlack: [17, 24, 39],
  darkGrey: [55, 65, 81],
  midGrey: [107, 114, 128],
  indigo: [79, 70, 229],
  indigoHover: [67, 56, 202],
  brand: [0, 68, 218],
  white: [255, 255, 255],
  lightGreyLine: [229, 231, 235],
  paleGrey: [249, 250, 251],
  readOnly: [243, 244, 246],
  greenIcon: [22, 163, 74],
  greenText: [21, 128, 61],
  red: [220, 38, 38],
  paleBlue: [219, 234, 254],
  errorPanel: [254, 242, 242],
  errorTitle: [153, 27, 27],
  errorText: [185, 28, 28],
}

const width = 1600
const height = 900
const work = mkdtempSync(join(tmpdir(), 'nolvo-e2e-'))
const configDir = join(work, 'config')
const inbox = join(work, 'in')
const scansInbox = join(work, 'scans')
const outbox = join(work, 'out')
for (const dir of [configDir, inbox, scansInbox, outbox, join(work, 'home'), screenshots]) mkdirSync(dir, { recursive: true })
rmSync(join(screenshots, 'failure.png'), { force: true })

const children = []
let browser = null
let page = null
// Firefox ESR, for the steps that show a screen in both browsers.
let firefox = null
let firefoxPage = null
let origin = ''
const pageErrors = []
const foreignRequests = []

// ---- child processes

// Starts a program whose first matching stdout line is awaited; stderr goes to a file for the failure report.
async function startProgram(name, file, args, linePattern) {
  const stderrPath = join(work, `${name}.stderr`)
  const child = spawn(file, args, {
    cwd: work,
    env: { ...process.env, HOME: join(work, 'home') },
    stdio: ['ignore', 'pipe', 'pipe'],
  })
  child.stderr.pipe(createWriteStream(stderrPath))
  children.push({ name, child })
  const exited = new Promise((done) => child.once('exit', (code, signal) => done({ code, signal })))
  child.exitedPromise = exited
  let buffered = ''
  const matched = new Promise((done, fail) => {
    child.stdout.on('data', (chunk) => {
      buffered += chunk
      const m = buffered.match(linePattern)
      if (m) done(m)
    })
    exited.then(({ code, signal }) =>
      fail(new Error(`${name} ended (${code ?? signal}) before printing its address:\n${tail(stderrPath)}`)),
    )
    child.once('error', fail)
  })
  return within(matched, SHORT, `${name} prints its address`)
}

async function stopChildren() {
  // The agent first (it stops its loops, which may still talk to the simulator), then the simulator.
  for (const { name, child } of [...children].reverse()) {
    if (child.exitCode !== null || child.signalCode !== null) continue
    child.kill('SIGTERM')
    const ended = await within(child.exitedPromise, 15_000, `${name} ends`).catch(() => null)
    if (!ended) {
      console.error(`# ${name} did not end within 15 s of SIGTERM; killing it`)
      child.kill('SIGKILL')
      await child.exitedPromise
    }
  }
}

// The last resort, also when this process ends through an uncaught failure or a signal: nothing started here
// outlives it.
process.on('exit', () => {
  for (const { child } of children) if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL')
  try {
    rmSync(work, { recursive: true, force: true })
  } catch {
    // a killed child may still be closing its files; the folder is in the system's temporary directory anyway
  }
})
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.on(signal, () => process.exit(1))

// ---- waiting helpers (on state, never on time alone)

function pause(ms) {
  return new Promise((done) => setTimeout(done, ms))
}

function within(promise, ms, what) {
  let timer
  return Promise.race([
    promise,
    new Promise((_, fail) => {
      timer = setTimeout(() => fail(new Error(`timed out after ${ms / 1000} s: ${what}`)), ms)
    }),
  ]).finally(() => clearTimeout(timer))
}

// Polls `probe` (state outside the page: the disk, the simulator) until it returns a truthy value.
async function until(probe, what, ms = LONG) {
  const end = Date.now() + ms
  let last
  for (;;) {
    try {
      last = await probe()
      if (last) return last
    } catch (e) {
      last = e
    }
    if (Date.now() > end) throw new Error(`timed out after ${ms / 1000} s: ${what} (last: ${String(last)})`)
    await pause(100)
  }
}

function tail(path, lines = 40) {
  if (!existsSync(path)) return `(no ${path})`
  return readFileSync(path, 'utf8').trimEnd().split('\n').slice(-lines).join('\n')
}

// ---- the simulator's control interface

let simUrl = ''
async function sim(method, path, body) {
  const response = await fetch(`${simUrl}${path}`, {
    method,
    headers: body ? { 'Content-Type': 'application/json' } : {},
    body: body ? JSON.stringify(body) : undefined,
  })
  if (!response.ok) throw new Error(`${method} ${path}: ${response.status} ${await response.text()}`)
  return response.json()
}
const simTasks = async (fileName) => (await sim('GET', '/_sim/tasks')).tasks.filter((t) => t.file_name === fileName)

// ---- the page

// Until the page's fonts are loaded and no transition runs. An element's enter transition starts only a frame
// after the element appears (Vue swaps its classes then), so the look is taken two frames on.
async function settled(p = page) {
  await p.evaluate(() => document.fonts.ready)
  await p.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))))
  await p.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'))
}

async function shot(name, p = page) {
  await settled(p)
  await p.screenshot({ path: join(screenshots, `${name}.png`) })
  await accessible(name, p)
}

// axe-core over the whole page as it is: no finding of impact "serious" or "critical".
async function accessible(name, p = page) {
  if (!(await p.evaluate(() => typeof window.axe === 'object'))) await p.evaluate(axeSource)
  const { violations } = await p.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }))
  const grave = violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.impact} ${v.id} (${v.help}): ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`)
  assert.deepEqual(grave, [], `accessibility of ${name}`)
}

// Each check: [locator, CSS property, colour]; the property's computed value must be exactly that rgb colour.
async function expectColours(where, checks) {
  for (const [locator, property, rgb] of checks) {
    const value = await locator.first().evaluate((element, p) => getComputedStyle(element)[p], property)
    assert.equal(value, `rgb(${rgb.join(', ')})`, `${where}: ${property} of ${locator}`)
  }
}

// Tab goes round every control of the page (links, buttons and fields that are not disabled or taken out of the
// order), and each shows its focus: buttons and links the indigo outline 2 pixels away (or inside a table cell,
// which would cut it), fields their ring.
async function keyboardReachesEverything(where) {
  const controls = await page.evaluate(() => {
    const all = [...document.querySelectorAll('a[href], button, input, [tabindex]')].filter(
      (el) => !el.disabled && el.tabIndex >= 0 && el.getClientRects().length > 0,
    )
    all.forEach((el, i) => (el.dataset.e2eControl = String(i)))
    return all.length
  })
  assert.ok(controls > 0, `${where}: no control`)
  const reached = new Set()
  const problems = []
  for (let i = 0; i < 2 * controls + 2 && reached.size < controls; i++) {
    await page.keyboard.press('Tab')
    await page.waitForFunction(() => (document.activeElement?.getAnimations() ?? []).every((a) => a.playState !== 'running'))
    const focused = await page.evaluate(() => {
      const el = document.activeElement
      if (!el || el === document.body) return null
      const style = getComputedStyle(el)
      return {
        id: el.dataset.e2eControl ?? null,
        what: `${el.tagName.toLowerCase()} "${(el.innerText || el.value || el.title || '').trim().slice(0, 40)}"`,
        field: el.tagName === 'INPUT',
        outline: [style.outlineStyle, style.outlineColor, style.outlineWidth, style.outlineOffset].join(' '),
        shadow: style.boxShadow,
      }
    })
    if (!focused) continue
    assert.notEqual(focused.id, null, `${where}: Tab reached ${focused.what}, which is no control`)
    reached.add(focused.id)
    const ring = focused.field
      ? focused.shadow !== 'none' || focused.outline.startsWith('solid')
      : /^solid rgb\(79, 70, 229\) 2px -?2px$/.test(focused.outline)
    if (!ring) problems.push(`${focused.what}: ${focused.outline} / ${focused.shadow}`)
  }
  assert.equal(reached.size, controls, `${where}: Tab reached ${reached.size} of ${controls} controls`)
  assert.deepEqual(problems, [], `${where}: controls without the focus ring`)
}

// Every page of the run reports its script errors and any request that leaves the agent's origin.
function watch(p) {
  p.setDefaultTimeout(SHORT)
  p.on('pageerror', (e) => pageErrors.push(e.message))
  p.on('request', (request) => {
    const url = request.url()
    if (!url.startsWith(origin) && !url.startsWith('data:')) foreignRequests.push(url)
  })
  return p
}

async function newPage(options = {}, on = browser) {
  const context = await on.newContext({ viewport: { width, height }, locale: 'en-US', timezoneId: 'UTC', ...options })
  return watch(await context.newPage())
}

// As if typed into the address bar: the hash history follows.
async function address(hash) {
  await page.evaluate((h) => (location.hash = h), hash)
}

async function go(label, ready) {
  await page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: label }).click()
  await ready.waitFor({ timeout: SHORT })
}

const statusRow = (file, p = page) =>
  p.locator('tbody tr[data-row]').filter({ has: p.locator('td.font-mono', { hasText: file }) })

// ---- the steps

const steps = []
const step = (name, fn) => steps.push({ name, fn })

const pdf = '%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n'
const dropped = { 'invoice.pdf': pdf, 'notes.txt': 'hello from the end-to-end test\n', 'flaky.txt': 'try me twice\n' }
let webUrl = ''
let token = ''
let firstFlakyTask = ''

step('start the simulator and the agent in browser mode', async () => {
  // A second in each of "queued" and "running": time enough to pin the state of the task that is to fail.
  const [, url] = await startProgram(
    'simulator',
    simulatorBinary,
    ['--port', '0', '--step-ms', '1000'],
    /nolvo-cloud-sim listening on (\S+)\n/,
  )
  simUrl = url
  // A second file-system trigger, in another project, for the editor to move between.
  const seed = await sim('GET', '/_sim/projects')
  seed.projects.find((p) => p.name === 'Mailroom').triggers.push({ name: 'Scans', type: 'file-system' })
  await sim('PUT', '/_sim/projects', seed)
  // Signed out: the context names the simulator but holds no credentials yet.
  const contexts = `current-context: live\ncontexts:\n- name: live\n  url: ${simUrl}\n`
  writeFileSync(join(configDir, 'contexts.yaml'), contexts, { mode: 0o600 })
  const [, address] = await startProgram(
    'agent',
    agentBinary,
    ['--headless', '--web-address', '127.0.0.1:0', '--config-dir', configDir],
    /^Web interface: (http:\/\/127\.0\.0\.1:\d+\/#token=[0-9a-f]{64})\n/m,
  )
  webUrl = address
  origin = new URL(webUrl).origin
  token = webUrl.split('#token=')[1]
  assert.equal(tail(join(configDir, 'agent.log'), 1e6).includes(token), false, 'the token is written to the log')
})

step("the interface's files need no token; its operations and events do, and no cookie is set", async () => {
  const entry = await fetch(`${origin}/`)
  assert.equal(entry.status, 200)
  assert.equal((await entry.text()).includes('id="app"'), true, 'the entry page')
  assert.equal(entry.headers.get('set-cookie'), null)
  for (const [path, init] of [
    ['/api/IsLoggedIn', { method: 'POST', body: '[]' }],
    ['/api/IsLoggedIn', { method: 'POST', body: '[]', headers: { Authorization: `Bearer ${'0'.repeat(64)}` } }],
    ['/api/events', {}],
  ]) {
    const response = await fetch(origin + path, { ...init, redirect: 'manual' })
    assert.equal(response.status, 401, path)
    assert.equal((await response.text()).includes('<'), false, `${path} answered a page`)
  }
  const bearer = { Authorization: `Bearer ${token}` }
  const signedIn = await fetch(`${origin}/api/IsLoggedIn`, { method: 'POST', body: '[]', headers: bearer })
  assert.deepEqual([signedIn.status, await signedIn.text(), signedIn.headers.get('set-cookie')], [200, 'false', null])
  // Every connection to the event stream starts with the change event, so that a list that reconnects reloads.
  const abort = new AbortController()
  const events = await fetch(`${origin}/api/events`, { headers: bearer, signal: abort.signal })
  assert.equal(events.status, 200)
  const reader = events.body.getReader()
  let text = ''
  await within(
    (async () => {
      while (!/^event: triggersUpdated$/m.test(text)) {
        const { done, value } = await reader.read()
        if (done) throw new Error(`the event stream ended after ${JSON.stringify(text)}`)
        text += new TextDecoder().decode(value)
      }
    })(),
    SHORT,
    "the event stream's first event",
  )
  abort.abort()
})

step('open the printed address and sign in with the key retrieval code', async () => {
  browser = await launchChromium(chromiumPath)
  page = await newPage()
  await page.goto(webUrl)
  await page.locator('input#code').waitFor()
  // The page kept the token in its origin's storage and dropped it from the address.
  assert.equal(page.url(), `${origin}/#/login`)
  assert.equal(await page.evaluate(() => localStorage.getItem('app.webToken')), token)
  assert.equal(await page.getByRole('navigation').count(), 0, 'the sign-in screen shows the sidebar')
  // A code the service does not know first: its message in the errors red.
  await page.locator('input#code').pressSequentially('WRONG1')
  await page.getByRole('button', { name: 'Continue' }).click()
  await page.getByRole('alert').waitFor()
  await expectColours('sign-in', [
    [page.getByRole('alert'), 'color', colour.red],
    [page.getByRole('heading', { name: 'Nolvo File System Agent' }), 'color', colour.nearBlack],
    [page.getByRole('link', { name: 'key retrieval code' }), 'color', colour.indigo],
  ])
  await page.locator('input#code').fill('')
  await page.locator('input#code').pressSequentially('ABC12')
  await expectColours('sign-in', [[page.getByRole('button', { name: 'Continue' }), 'background-color', [209, 213, 219]]])
  await page.locator('input#code').pressSequentially('3')
  await expectColours('sign-in', [[page.getByRole('button', { name: 'Continue' }), 'background-color', colour.indigo]])
  await shot('login')
  await page.getByRole('button', { name: 'Continue' }).click()
  await page.locator('[data-testid=trigger-row]').first().waitFor()
  assert.equal(page.url(), `${origin}/#/`)
  await shot('triggers-unbound')
})

const triggerRow = () => page.locator('[data-testid=trigger-row]').filter({ hasText: 'Demo project' })
const triggerLine = () => triggerRow().getByTestId('binding-state')

step('bind the trigger folder by typing its path', async () => {
  await triggerLine().getByText('Click here to select a folder').waitFor()
  await expectColours('trigger list', [
    [triggerLine().getByText('Click here to select a folder'), 'color', colour.indigo],
    [page.getByRole('heading', { name: 'Triggers' }), 'color', colour.nearBlack],
    [page.getByText('A Trigger creates a new Task'), 'color', colour.darkGrey],
    [page.getByRole('navigation').getByRole('link', { name: 'Status' }), 'color', colour.darkGrey],
    [triggerRow().getByRole('switch'), 'background-color', [209, 213, 219]],
  ])
  await triggerRow().getByRole('link').click()
  const field = page.locator('input#folder')
  await field.waitFor()
  // A browser has no native folder chooser: the button is not offered, the path is typed.
  assert.equal(await page.getByRole('button', { name: 'Select folder' }).count(), 0)
  await page.waitForFunction(() => document.activeElement?.id === 'folder')
  const missing = join(work, 'no-such-folder')
  await field.pressSequentially(missing)
  await field.press('Tab')
  await page.getByText(`Folder ${missing} does not exist. Please select another folder.`).waitFor()
  await shot('trigger-editor-error')
  const save = page.getByRole('button', { name: 'Save' })
  await expectColours('trigger editor', [
    [page.locator('#folder-error'), 'color', colour.red],
    [page.locator('input#project'), 'background-color', colour.readOnly],
    [save, 'background-color', colour.indigo],
    [save, 'color', colour.white],
    [page.getByRole('button', { name: 'Cancel' }), 'background-color', colour.white],
    [page.getByRole('button', { name: 'Cancel' }), 'color', colour.darkGrey],
    [page.getByRole('link', { name: 'Back to Triggers' }), 'color', colour.midGrey],
  ])
  await save.hover()
  await expectColours('trigger editor', [[save, 'background-color', colour.indigoHover]])
  await keyboardReachesEverything('trigger editor')
  await field.fill('')
  await field.pressSequentially(inbox)
  await page.getByText('does not exist').waitFor({ state: 'detached' })
  await shot('trigger-editor')
  await page.getByRole('button', { name: 'Save' }).click()
  await page.waitForURL(/#\/triggers$/)
  // The first save of a folder switched the trigger on; its agent runs and holds the folder's lock.
  await triggerLine().getByText('Watching for files in').waitFor({ timeout: LONG })
  await triggerLine().getByText(inbox).waitFor()
  await until(() => existsSync(join(inbox, '.nolvo.lock')), 'the trigger folder is locked')
})

step('switch the trigger off and on from the list', async () => {
  const toggle = triggerRow().locator('[id="toggle-Demo project"]')
  await expectColours('trigger list', [
    [triggerLine(), 'color', colour.greenText],
    [triggerLine().locator('i'), 'color', colour.greenIcon],
    [toggle, 'background-color', colour.brand],
    [page.getByRole('list', { name: 'Triggers' }), 'border-bottom-color', colour.lightGreyLine],
  ])
  await triggerRow().hover()
  await expectColours('trigger list', [[triggerRow(), 'background-color', colour.paleGrey]])
  // Off from the keyboard, on with the pointer.
  await toggle.focus()
  await page.keyboard.press('Space')
  await triggerLine().getByText(`Not watching ${inbox}`).waitFor()
  await until(() => !existsSync(join(inbox, '.nolvo.lock')), 'the stopped agent releases the folder')
  await toggle.click()
  // Only the agent's status event, which reloads the list, turns the line green again.
  await triggerLine().getByText('Watching for files in').waitFor({ timeout: LONG })
  await until(() => existsSync(join(inbox, '.nolvo.lock')), 'the trigger folder is locked again')
  assert.equal(page.url().endsWith('#/triggers'), true, 'the switch opened the editor')
  await shot('triggers')
  await keyboardReachesEverything('trigger list')
})

const scansRow = () => page.locator('[data-testid=trigger-row]').filter({ hasText: 'Mailroom' })

step('the editor follows the address from one trigger to another', async () => {
  const demo = await triggerRow().getByRole('link').getAttribute('href')
  const scans = await scansRow().getByRole('link').getAttribute('href')
  // A trigger that does not exist first: the error panel, which the next address replaces.
  await address(demo.replace(/[^/]+$/, 'NoSuchTriggerAAAAAAAAA'))
  const panel = page.getByRole('alert')
  await panel.getByText('There was an error loading the selected trigger').waitFor()
  await expectColours('error panel', [
    [panel, 'background-color', colour.errorPanel],
    [panel.locator('h3'), 'color', colour.errorTitle],
    [panel.locator('h3 + div'), 'color', colour.errorText],
  ])
  await shot('trigger-editor-missing')
  const project = page.locator('input#project')
  const field = page.locator('input#folder')
  await address(demo)
  await field.waitFor()
  assert.deepEqual([await project.inputValue(), await field.inputValue()], ['Demo project', inbox])
  await address(scans)
  await page.waitForFunction(() => document.querySelector('input#project')?.value === 'Mailroom')
  assert.equal(await page.locator('input#name').inputValue(), 'Scans')
  assert.equal(await field.inputValue(), '')
  await page.waitForFunction(() => document.activeElement?.id === 'folder')
  // Saved from the keyboard: the trigger the address names, and only that one.
  await field.pressSequentially(scansInbox)
  await field.press('Enter')
  await page.waitForURL(/#\/triggers$/)
  await scansRow().getByTestId('binding-state').getByText('Watching for files in').waitFor({ timeout: LONG })
  await scansRow().getByText(scansInbox).waitFor()
  await triggerLine().getByText(inbox).waitFor()
  await shot('triggers-two')
})

step('bind the exporter folder', async () => {
  await go('Exporters', page.locator('[data-testid=exporter-row]').first())
  const row = page.locator('[data-testid=exporter-row]').filter({ hasText: 'Demo project' })
  await row.getByText('Select a folder and enable this exporter').waitFor()
  await shot('exporters-unbound')
  await row.getByRole('link').click()
  await page.locator('input#folder').waitFor()
  await page.locator('input#folder').pressSequentially(outbox)
  await shot('exporter-editor')
  await page.getByRole('button', { name: 'Save' }).click()
  await page.waitForURL(/#\/exporters$/)
  await row.getByTestId('binding-state').getByText('Exporting files to').waitFor()
  await row.getByText(outbox).waitFor()
  await shot('exporters')
  await keyboardReachesEverything('exporter list')
})

step('drop files; the one the service is to fail has its task pinned to "failed"', async () => {
  for (const [name, content] of Object.entries(dropped)) writeFileSync(join(inbox, name), content)
  const [task] = await until(async () => {
    const tasks = await simTasks('flaky.txt')
    return tasks.length > 0 && tasks
  }, 'the upload of flaky.txt')
  firstFlakyTask = task.id_short
  await sim('PUT', `/_sim/tasks/${task.id}/state`, { state: 'failed', client_action: '' })
})

step('the sidebar shows icons only below 1280 pixels until the pointer is over it', async () => {
  const nav = page.locator('nav')
  const look = () =>
    nav.evaluate((n) => ({
      width: n.getBoundingClientRect().width,
      labels: Number(getComputedStyle(n.querySelector('a span')).opacity),
      // Whether any of its shadows is visible (a transparent one is as good as none).
      shadow: getComputedStyle(n)
        .boxShadow.split(/,(?![^(]*\))/)
        .some((one) => one.trim() !== 'none' && !one.includes('rgba(0, 0, 0, 0)')),
    }))
  const away = () => page.mouse.move(width - 100, height - 100)
  await go('Triggers', triggerRow())
  // The click on the sidebar left the pointer over it.
  await away()
  await page.setViewportSize({ width: 1279, height })
  await settled()
  const narrow = await look()
  assert.deepEqual([narrow.width, narrow.labels], [64, 0])
  await shot('sidebar-1279')
  await nav.hover()
  await settled()
  const hovered = await look()
  assert.deepEqual([hovered.width, hovered.labels], [160, 1])
  assert.deepEqual([narrow.shadow, hovered.shadow], [false, true], 'the shadow over the content')
  await shot('sidebar-1279-hover')
  await away()
  // The keyboard on one of its entries opens it as the pointer does (the click that opened this screen left the
  // focus on an entry, but not a visible one).
  await page.evaluate(() => document.activeElement?.blur())
  await page.keyboard.press('Tab')
  for (let i = 0; i < 40 && !(await nav.evaluate((n) => n.contains(document.activeElement))); i++) {
    await page.keyboard.press('Tab')
  }
  await settled()
  const focused = await look()
  assert.deepEqual([focused.width, focused.labels], [160, 1], 'the sidebar with the keyboard on an entry')
  await page.evaluate(() => document.activeElement?.blur())
  await settled()
  await page.setViewportSize({ width: 1280, height })
  await settled()
  const wide = await look()
  assert.deepEqual([wide.width, wide.labels], [160, 1])
  assert.equal(wide.shadow, false, 'the sidebar casts a shadow at 1280 pixels')
  await shot('sidebar-1280')
  // From 1280 pixels on the pointer changes nothing.
  await nav.hover()
  await settled()
  assert.deepEqual(await look(), wide)
  await away()
  await page.setViewportSize({ width, height })
  await settled()
})

step('the status screen shows the files reaching "Completed" and the failed one with "Retry"', async () => {
  await go('Status', page.getByRole('heading', { name: 'Status' }))
  // Completed files are hidden until their filter is switched on.
  await page.getByRole('button', { name: 'Completed' }).click()
  const completed = page.getByRole('button', { name: 'Completed' })
  assert.equal(await completed.getAttribute('title'), 'Hide files that have been completed')
  for (const file of ['invoice.pdf', 'notes.txt']) {
    await statusRow(file).getByTestId('task-state').getByText('Completed').waitFor({ timeout: LONG })
  }
  const flaky = statusRow('flaky.txt')
  await flaky.getByTestId('task-state').getByText('Error (failed)').waitFor({ timeout: LONG })
  assert.equal(await flaky.locator('td.font-mono').getAttribute('title'), `Task: ${firstFlakyTask}`)
  assert.equal(existsSync(join(inbox, 'completed', 'invoice.pdf')), true)
  assert.equal(existsSync(join(inbox, 'failed', 'flaky.txt')), true)
  // One error row: no banner, the row's own button.
  assert.equal(await page.getByTestId('retry-banner').count(), 0)
  await shot('status')
  await expectColours('status', [
    [completed, 'background-color', colour.paleBlue],
    [page.getByRole('button', { name: 'Errors' }), 'background-color', colour.paleBlue],
    [page.getByRole('button', { name: 'Processing' }), 'color', colour.darkGrey],
    [flaky.getByRole('button', { name: 'Retry' }), 'color', colour.indigo],
    [flaky.locator('td i'), 'color', colour.red],
    [statusRow('invoice.pdf').locator('td i'), 'color', colour.greenIcon],
    [page.getByText('Automatically updates every 10 seconds'), 'color', colour.midGrey],
    [page.getByRole('columnheader', { name: 'File' }), 'color', colour.nearBlack],
  ])
  await keyboardReachesEverything('status')
})

step('retrying the failed file through the dialog gives it a new task that completes', async () => {
  const flaky = statusRow('flaky.txt')
  const dialog = page.getByRole('dialog', { name: 'Retry file' })
  // From the keyboard: Enter opens the dialog, Escape closes it and gives the keyboard back to the row.
  const retry = flaky.getByRole('button', { name: 'Retry' })
  await retry.focus()
  await page.keyboard.press('Enter')
  await dialog.getByRole('button', { name: 'Yes, process this file again' }).and(page.locator(':focus')).waitFor()
  await page.keyboard.press('Escape')
  await dialog.waitFor({ state: 'detached' })
  await retry.and(page.locator(':focus')).waitFor()
  await flaky.getByRole('button', { name: 'Retry' }).click()
  await dialog.waitFor()
  const confirm = dialog.getByRole('button', { name: 'Yes, process this file again' })
  // The confirmation has the keyboard focus.
  await confirm.and(page.locator(':focus')).waitFor()
  await shot('status-retry-dialog')
  await confirm.click()
  await dialog.waitFor({ state: 'detached' })
  await flaky.getByTestId('task-state').getByText('Pending').waitFor()
  const second = await until(async () => {
    const tasks = await simTasks('flaky.txt')
    return tasks.length === 2 && tasks[1]
  }, 'a second task for flaky.txt')
  assert.notEqual(second.id_short, firstFlakyTask)
  await flaky.getByTestId('task-state').getByText('Completed').waitFor({ timeout: LONG })
  assert.equal(await flaky.locator('td.font-mono').getAttribute('title'), `Task: ${second.id_short}`)
  assert.equal(existsSync(join(inbox, 'completed', 'flaky.txt')), true)
  assert.equal(existsSync(join(inbox, 'failed', 'flaky.txt')), false)
  await shot('status-after-retry')
})

step('the exports are written to disk', async () => {
  for (const [name, content] of Object.entries(dropped)) {
    const stem = name.replace(/\.[^.]+$/, '')
    const summary = JSON.parse(readFileSync(join(outbox, stem, `${stem}.json`), 'utf8'))
    assert.equal(summary.file_name, name)
    assert.equal(readFileSync(join(outbox, stem, 'original', name), 'utf8'), content)
  }
  // Only the retried file's second task was offered for export.
  const [, second] = await simTasks('flaky.txt')
  assert.equal(JSON.parse(readFileSync(join(outbox, 'flaky', 'flaky.json'), 'utf8')).task_id, second.id_short)
})

step('the logs list the uploads and exports, and an entry opens', async () => {
  await go('Logs', page.locator('tbody tr[data-row]').first())
  const rows = page.locator('tbody tr[data-row]')
  // Four uploads (flaky.txt twice) and three exports.
  await page.waitForFunction(() => document.querySelectorAll('tbody tr[data-row]').length >= 7, null, { timeout: LONG })
  assert.equal(await rows.filter({ hasText: 'Created task from file' }).count(), 4)
  assert.equal(await rows.filter({ hasText: 'Exported task results to files' }).count(), 3)
  await shot('logs')
  await expectColours('logs', [
    [rows.first().locator('i'), 'color', colour.greenIcon],
    [rows.first(), 'color', colour.darkGrey],
  ])
  await keyboardReachesEverything('logs')
  const exportEntry = await rows
    .filter({ hasText: 'Exported task results to files' })
    .first()
    .getByRole('link', { name: 'Exported task results to files' })
    .getAttribute('href')
  const upload = rows.filter({ hasText: 'Created task from file' }).filter({ hasText: 'invoice.pdf' })
  await upload.getByRole('link', { name: 'Created task from file' }).click()
  await page.waitForURL(/#\/logs\/[A-Za-z0-9_-]{22}$/)
  const item = (label) =>
    page
      .locator('dl > div')
      .filter({ has: page.locator('dt', { hasText: new RegExp(`^${label}$`) }) })
      .locator('dd')
  await item('Project').waitFor()
  assert.equal(await item('Project').innerText(), 'Demo project')
  assert.equal(await item('Description').innerText(), 'Created task from file')
  assert.equal(await item('Folder').innerText(), inbox)
  assert.equal(await item('File').innerText(), 'invoice.pdf')
  assert.equal(await item('Task').innerText(), (await simTasks('invoice.pdf'))[0].id_short)
  await shot('log-entry')
  await expectColours('log entry', [
    [page.locator('dl dt').first(), 'color', colour.midGrey],
    [page.locator('dl dd').first(), 'color', colour.nearBlack],
  ])
  await keyboardReachesEverything('log entry')
  // The address of another entry shows that entry.
  await address(exportEntry)
  await page.getByRole('list', { name: 'Files created' }).waitFor()
  assert.equal(await item('Description').innerText(), 'Exported task results to files')
  assert.equal(await item('File').count(), 0)
  await page.getByRole('link', { name: 'Back to Logs' }).click()
  const exported = page.locator('tbody tr[data-row]').filter({ hasText: 'Exported task results to files' }).first()
  await exported.getByRole('link', { name: 'Exported task results to files' }).click()
  await page.getByRole('list', { name: 'Files created' }).waitFor()
  assert.equal(await page.getByRole('list', { name: 'Files created' }).getByRole('listitem').count(), 2)
  await shot('log-entry-export')
})

step('retrying files that vanished from "failed" drops their rows and goes on with the others', async () => {
  // The service fails every file whose name holds "fail".
  const failing = ['fail-gone.txt', 'fail-gone-too.txt', 'fail-again.txt']
  for (const name of failing) writeFileSync(join(inbox, name), `${name}\n`)
  await go('Status', page.getByRole('heading', { name: 'Status' }))
  for (const name of failing) {
    await statusRow(name).getByTestId('task-state').getByText('Error (failed)').waitFor({ timeout: LONG })
  }
  const banner = page.getByTestId('retry-banner')
  await banner.getByText('You have 3 files with errors.').waitFor()
  await shot('status-errors')
  // One row's Retry after its file was deleted: the agent drops the record, so the row goes at the next refresh.
  rmSync(join(inbox, 'failed', 'fail-gone.txt'))
  await statusRow('fail-gone.txt').getByRole('button', { name: 'Retry' }).click()
  await page.getByRole('dialog').getByRole('button', { name: 'Yes, process this file again' }).click()
  await statusRow('fail-gone.txt').waitFor({ state: 'detached', timeout: LONG })
  await banner.getByText('You have 2 files with errors.').waitFor()
  // "Retry files with errors" with one of the two gone: no error panel, the other file gets a new task.
  rmSync(join(inbox, 'failed', 'fail-gone-too.txt'))
  await banner.getByRole('button', { name: 'Retry files with errors' }).click()
  await statusRow('fail-gone-too.txt').waitFor({ state: 'detached', timeout: LONG })
  await until(async () => (await simTasks('fail-again.txt')).length === 2, 'a new task for fail-again.txt')
  assert.equal(await page.getByRole('alert').count(), 0, 'the status screen shows an error')
  assert.deepEqual(
    [(await simTasks('fail-gone.txt')).length, (await simTasks('fail-gone-too.txt')).length],
    [1, 1],
    'a vanished file was uploaded again',
  )
})

step('a browser started anew with the same storage still has access at the plain address', async () => {
  const storage = await page.context().storageState()
  assert.deepEqual(storage.cookies, [], 'the agent set a cookie')
  await browser.close()
  browser = await launchChromium(chromiumPath)
  page = await newPage({ storageState: storage })
  await page.goto(`${origin}/`)
  await triggerRow().waitFor()
  assert.equal(page.url(), `${origin}/#/`)
  // A browser without the token gets the sign-in screen and nothing from the agent.
  const stranger = await newPage()
  await stranger.goto(`${origin}/#/triggers`)
  await stranger.locator('input#code').waitFor()
  assert.equal(stranger.url(), `${origin}/#/login`)
  await stranger.context().close()
})

step('ten tabs of one browser all follow the agent, also once the tab that held the event stream is closed', async () => {
  // A browser keeps about six connections to one host for all its tabs: one event stream per tab would leave the
  // seventh tab waiting for a connection that never comes.
  const tabs = [page]
  for (let i = 1; i < 10; i++) {
    const tab = watch(await page.context().newPage())
    await tab.goto(`${origin}/#/triggers`)
    await tab.locator('[data-testid=trigger-row]').filter({ hasText: 'Demo project' }).waitFor({ timeout: SHORT })
    tabs.push(tab)
  }
  const row = (tab) => tab.locator('[data-testid=trigger-row]').filter({ hasText: 'Demo project' })
  const allShow = (open, text) =>
    Promise.all(open.map((tab) => row(tab).getByTestId('binding-state').getByText(text).waitFor({ timeout: LONG })))
  // Switched off and on in one tab: only the agent's status events bring the others along.
  const offAndOn = async (open, from) => {
    await row(from).getByRole('switch').click()
    await allShow(open, `Not watching ${inbox}`)
    await row(from).getByRole('switch').click()
    await allShow(open, 'Watching for files in')
  }
  await offAndOn(tabs, tabs[9])
  await tabs[0].close()
  page = tabs[1]
  await offAndOn(tabs.slice(1), tabs[5])
})

// A name from an old Windows share: "é" as the one Latin-1 byte 0xE9, which is not UTF-8. The screens show it with
// the replacement character; the service fails every file whose name holds "fail".
const latin1Name = Buffer.from('r\xe9try-fail.txt', 'latin1')
const latin1Shown = 'r\ufffdtry-fail.txt'
const latin1Tasks = async () => (await sim('GET', '/_sim/tasks')).tasks.filter((t) => t.file_name === latin1Shown)

step('a failed file whose name is not UTF-8 reads well in Chromium and Firefox and is retried from its row', async () => {
  for (const tab of page.context().pages()) if (tab !== page) await tab.close()
  writeFileSync(Buffer.concat([Buffer.from(`${inbox}/`), latin1Name]), 'from an old share\n')
  await go('Status', page.getByRole('heading', { name: 'Status' }))
  const row = statusRow(latin1Shown)
  await row.getByTestId('task-state').getByText('Error (failed)').waitFor({ timeout: LONG })
  assert.equal(await row.locator('td.font-mono').innerText(), latin1Shown)
  await shot('status-latin1-chromium')
  // The same screen in Firefox, signed in through the storage the Chromium tab holds.
  firefox = await launchFirefox(firefoxPath)
  firefoxPage = await newPage({ storageState: await page.context().storageState() }, firefox)
  await firefoxPage.goto(`${origin}/#/status`)
  const firefoxRow = statusRow(latin1Shown, firefoxPage)
  await firefoxRow.getByTestId('task-state').getByText('Error (failed)').waitFor({ timeout: LONG })
  assert.equal(await firefoxRow.locator('td.font-mono').innerText(), latin1Shown)
  await shot('status-latin1-firefox', firefoxPage)

  const [first] = await latin1Tasks()
  await row.getByRole('button', { name: 'Retry' }).click()
  await page.getByRole('dialog').getByRole('button', { name: 'Yes, process this file again' }).click()
  await row.getByTestId('task-state').getByText('Pending').waitFor()
  const second = await until(async () => {
    const tasks = await latin1Tasks()
    return tasks.length === 2 && tasks[1]
  }, 'a second task for the file whose name is not UTF-8')
  assert.notEqual(second.id_short, first.id_short)
  await row.getByTestId('task-state').getByText('Error (failed)').waitFor({ timeout: LONG })
  assert.equal(await row.locator('td.font-mono').getAttribute('title'), `Task: ${second.id_short}`)
  assert.equal(existsSync(Buffer.concat([Buffer.from(`${inbox}/failed/`), latin1Name])), true)
})

// Ends the running agent as a service manager would, and waits for it.
async function stopAgent() {
  const { child } = children.findLast((c) => c.name === 'agent')
  child.kill('SIGTERM')
  await within(child.exitedPromise, 15_000, 'the agent ends')
}

step('the printed address opened again in an open tab after a restart of the agent signs it in, in Chromium and Firefox', async () => {
  // Restarted with a new token (its file gone), on the same port: the open tabs' token opens nothing any more.
  await stopAgent()
  rmSync(join(configDir, 'web-token'))
  const [, address] = await startProgram(
    'agent',
    agentBinary,
    ['--headless', '--web-address', `127.0.0.1:${new URL(origin).port}`, '--config-dir', configDir],
    /^Web interface: (http:\/\/127\.0\.0\.1:\d+\/#token=[0-9a-f]{64})\n/m,
  )
  assert.equal(new URL(address).origin, origin)
  const renewed = address.split('#token=')[1]
  assert.notEqual(renewed, token)
  for (const [name, tab] of [
    ['chromium', page],
    ['firefox', firefoxPage],
  ]) {
    await tab.evaluate(() => (window.nolvoSamePage = true))
    // As if pasted into the address bar: only the fragment differs, so the page does not load again.
    await tab.goto(address)
    await tab.locator('[data-testid=trigger-row]').filter({ hasText: 'Demo project' }).waitFor({ timeout: LONG })
    assert.equal(tab.url(), `${origin}/#/`, `${name}: the address`)
    assert.equal(await tab.evaluate(() => window.nolvoSamePage), true, `${name}: the page loaded again`)
    assert.equal(await tab.evaluate(() => localStorage.getItem('app.webToken')), renewed, `${name}: the kept token`)
    assert.equal(await tab.getByRole('navigation', { name: 'Main' }).count(), 1, `${name}: the frame`)
    await shot(`triggers-after-restart-${name}`, tab)
  }
  token = renewed
})

step('the page made no request elsewhere and met no script error', async () => {
  assert.deepEqual(foreignRequests, [])
  assert.deepEqual(pageErrors, [])
})

// ---- the run

const watchdog = setTimeout(() => {
  console.error(`# the run took longer than ${WATCHDOG_MS / 1000} s; stopping`)
  process.exit(1)
}, WATCHDOG_MS)

const started = Date.now()
let failed = false
console.log(`# agent ${agentBinary}\n# simulator ${simulatorBinary}\n# chromium ${chromiumPath}\n# firefox ${firefoxPath}`)
console.log(`# screenshots in ${screenshots}`)
for (const [i, { name, fn }] of steps.entries()) {
  const t0 = Date.now()
  try {
    await fn()
    console.log(`ok ${i + 1} - ${name} (${((Date.now() - t0) / 1000).toFixed(1)} s)`)
  } catch (e) {
    failed = true
    console.log(`not ok ${i + 1} - ${name}`)
    console.error(e?.stack ?? String(e))
    if (page) await page.screenshot({ path: join(screenshots, 'failure.png') }).catch(() => {})
    if (page) console.error(`# page at ${page.url()}`)
    console.error(`# screenshot of the failure: ${join(screenshots, 'failure.png')}`)
    console.error(`# end of agent.log:\n${tail(join(configDir, 'agent.log'))}`)
    console.error(`# agent's stderr:\n${tail(join(work, 'agent.stderr'))}`)
    console.error(`# simulator's stderr:\n${tail(join(work, 'simulator.stderr'))}`)
    break
  }
}
await browser?.close().catch(() => {})
await firefox?.close().catch(() => {})
const stopping = Date.now()
await stopChildren()
console.log(`# the agent and the simulator stopped in ${((Date.now() - stopping) / 1000).toFixed(1)} s`)
clearTimeout(watchdog)
rmSync(work, { recursive: true, force: true })
console.log(`# ${failed ? 'FAILED' : 'passed'} in ${((Date.now() - started) / 1000).toFixed(1)} s`)
process.exitCode = failed ? 1 : 0
