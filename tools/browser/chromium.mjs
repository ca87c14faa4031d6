// Debian's Chromium, started headless through playwright-core for the browser tests and the render benchmark.
// playwright-core never downloads a browser: the one the system installs is driven, so nothing outside the
// committed lock file and Debian's packages is needed.
import { createRequire } from 'node:module'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..')
const { chromium } = createRequire(join(root, 'frontend', 'package.json'))('playwright-core')

export const DEFAULT_CHROMIUM = '/usr/bin/chromium'

// A quiet browser: no sandbox (tests run as root in CI), no GPU, and none of the background traffic a desktop
// profile would start.
export function launchChromium(executablePath = DEFAULT_CHROMIUM) {
  return chromium.launch({
    executablePath,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
    ],
  })
}
