// Debian's Firefox ESR, started headless through playwright-core for the browser tests. As with Chromium, nothing
// is downloaded: playwright-core drives the installed browser over WebDriver BiDi, through a small relay that
// stands in for the few commands this Firefox does not know (firefox-bidi-relay.mjs).
import { createRequire } from 'node:module'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'

const here = dirname(fileURLToPath(import.meta.url))
const root = resolve(here, '..', '..')
const { firefox } = createRequire(join(root, 'frontend', 'package.json'))('playwright-core')

export const DEFAULT_FIREFOX = '/usr/bin/firefox-esr'

// A quiet browser: none of the background traffic (updates, telemetry, safe browsing lists) a desktop profile
// would start, so that a test sees only the requests of the page.
export function launchFirefox(executablePath = DEFAULT_FIREFOX) {
  return firefox.launch({
    channel: 'moz-firefox',
    executablePath: join(here, 'firefox-bidi-relay.mjs'),
    headless: true,
    env: { ...process.env, NOLVO_FIREFOX: executablePath },
    firefoxUserPrefs: {
      'app.update.enabled': false,
      'browser.safebrowsing.malware.enabled': false,
      'browser.safebrowsing.phishing.enabled': false,
      'datareporting.policy.dataSubmissionEnabled': false,
      'toolkit.telemetry.enabled': false,
      'network.captive-portal-service.enabled': false,
      'network.connectivity-service.enabled': false,
    },
  })
}
