import { createRouter, createWebHashHistory } from 'vue-router'
import { IsLoggedIn, takeAccessTokenFromAddress } from './bridge.js'
import LoginScreen from './screens/LoginScreen.vue'
import TriggerList from './screens/TriggerList.vue'
import TriggerEditor from './screens/TriggerEditor.vue'
import ExporterList from './screens/ExporterList.vue'
import ExporterEditor from './screens/ExporterEditor.vue'
import StatusScreen from './screens/StatusScreen.vue'
import LogList from './screens/LogList.vue'
import LogEntry from './screens/LogEntry.vue'

const guarded = { guarded: true }

export const routes = [
  { path: '/', component: TriggerList, meta: guarded },
  { path: '/triggers', component: TriggerList, meta: guarded },
  { path: '/triggers/:projectId/:triggerId', component: TriggerEditor, meta: guarded },
  { path: '/exporters', component: ExporterList, meta: guarded },
  { path: '/exporters/:projectId/:exporterId', component: ExporterEditor, meta: guarded },
  { path: '/status', component: StatusScreen, meta: guarded },
  { path: '/logs', component: LogList, meta: guarded },
  { path: '/logs/:eventId', component: LogEntry, meta: guarded },
  { path: '/login', component: LoginScreen },
]

// Every guarded navigation asks the agent again: the credentials live there, not in the page.
export async function signInGuard(to) {
  if (!to.meta.guarded) return true
  let signedIn = false
  try {
    signedIn = (await IsLoggedIn()) === true
  } catch (e) {
    console.error('Authentication failed', e)
  }
  return signedIn ? true : { path: '/login', replace: true }
}

// The printed address opened in a tab already on the interface changes only the fragment: the page stays, and the
// router is led to "/token=T", which names no screen. The bridge takes the token from the address, and the start
// screen follows, in place of that entry, as when the page loads from the address.
export function accessTokenGuard() {
  return takeAccessTokenFromAddress() ? { path: '/', replace: true } : true
}

export function createAppRouter(history = createWebHashHistory()) {
  const router = createRouter({ history, routes })
  router.beforeEach(accessTokenGuard)
  router.beforeEach(signInGuard)
  return router
}
