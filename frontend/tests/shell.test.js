import { mount } from '@vue/test-utils'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { createMemoryHistory } from 'vue-router'
import App from '../src/App.vue'
import { createBrowserTransport, setTransport, takeAccessTokenFromAddress, TOKEN_KEY } from '../src/bridge.js'
import { createAppRouter } from '../src/router.js'
import { createFakeBridge, deferred } from './fakeBridge.js'
import { mountApp, settle, trigger } from './mountApp.js'

function signedIn(answer) {
  return createFakeBridge().answer('IsLoggedIn', answer).answer('GetTriggers', []).answer('GetExporters', [])
    .answer('GetFileTaskStates', []).answer('GetEvents', null)
}

describe('sign-in guard', () => {
  it.each([
    ['signed in', true, '/status'],
    ['signed out', false, '/login'],
    ['a non-boolean answer', 'yes', '/login'],
    ['a failing IsLoggedIn', () => { throw new Error('no app') }, '/login'],
  ])('%s (IsLoggedIn answers %s): opening /status leads to %s', async (_, answer, path) => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {})
    signedIn(answer)
    const { router } = await mountApp('/status')
    expect(router.currentRoute.value.path).toBe(path)
    if (typeof answer === 'function') expect(errors).toHaveBeenCalledWith('Authentication failed', expect.any(Error))
  })

  it('replaces the guarded entry instead of adding one, so going back skips it', async () => {
    const bridge = signedIn(true)
    const { router, history } = await mountApp('/')
    bridge.answer('IsLoggedIn', false)
    const push = vi.spyOn(history, 'push')
    const replace = vi.spyOn(history, 'replace')
    await router.push('/logs')
    expect(router.currentRoute.value.path).toBe('/login')
    expect(push).not.toHaveBeenCalled()
    expect(replace).toHaveBeenCalledWith('/login', expect.anything())
  })

  it('asks the agent on every change of guarded screen and never for the sign-in screen', async () => {
    const bridge = signedIn(true)
    const { router } = await mountApp('/login')
    expect(bridge.callsOf('IsLoggedIn')).toHaveLength(0)
    for (const path of ['/triggers', '/status', '/logs', '/exporters']) await router.push(path)
    expect(bridge.callsOf('IsLoggedIn')).toHaveLength(4)
  })

  it('passes route parameters percent-decoded', async () => {
    const bridge = signedIn(true).answer('GetTrigger', () => new Promise(() => {}))
    const { router } = await mountApp('/')
    await router.push('/triggers/ab%2Fc/d%20e')
    await settle()
    expect(bridge.callsOf('GetTrigger')).toEqual([['ab/c', 'd e']])
  })
})

describe('frame', () => {
  it('shows the sign-in screen alone and every other screen beside the sidebar', async () => {
    const bridge = signedIn(false)
    const { wrapper, router } = await mountApp('/')
    expect(wrapper.find('nav').exists()).toBe(false)
    expect(wrapper.text()).toContain('Nolvo File System Agent')
    bridge.answer('IsLoggedIn', true)
    await router.push('/')
    await settle()
    const nav = wrapper.find('nav')
    expect(nav.exists()).toBe(true)
    expect(nav.findAll('a').map((a) => [a.text(), a.attributes('href'), a.find('i').classes().join(' ')])).toEqual([
      ['Triggers', '#/triggers', 'fa-duotone fa-circle-bolt w-6 shrink-0 text-center text-lg'],
      ['Status', '#/status', 'fa-duotone fa-file w-6 shrink-0 text-center text-lg'],
      ['Exporters', '#/exporters', 'fa-duotone fa-cloud-arrow-down w-6 shrink-0 text-center text-lg'],
      ['Logs', '#/logs', 'fa-duotone fa-scroll w-6 shrink-0 text-center text-lg'],
    ])
    expect(wrapper.find('h1').text()).toBe('Triggers')
  })
})

describe('screens follow the address', () => {
  function agent() {
    return signedIn(true)
      .answer('GetTrigger', (projectId, triggerId) =>
        trigger({ projectId, triggerId, project: `Project ${triggerId}`, folder: `/data/${triggerId}`, enabled: true }),
      )
      .answer('DirectoryExists', true)
      .answer('SaveTrigger', null)
      .answer('GetEvent', (id) => ({
        id,
        time: '2026-01-02T03:04:05Z',
        eventType: 'trigger-success',
        triggerSuccessInfo: { projectName: `Project ${id}`, triggerName: 'Default', folder: '/in', file: `${id}.pdf`, taskId: 'T' },
      }))
  }

  it('changing the address from one trigger to another shows and saves the other one', async () => {
    const bridge = agent()
    const { wrapper, router } = await mountApp('/triggers/p1/first')
    expect(wrapper.find('input#project').element.value).toBe('Project first')
    await router.push('/triggers/p1/second')
    await settle()
    expect(bridge.callsOf('GetTrigger')).toEqual([['p1', 'first'], ['p1', 'second']])
    expect(wrapper.find('input#project').element.value).toBe('Project second')
    expect(wrapper.find('input#folder').element.value).toBe('/data/second')
    await wrapper.find('form').trigger('submit')
    await settle()
    expect(bridge.callsOf('SaveTrigger').map(([t]) => t.id.triggerId)).toEqual(['second'])
  })

  it('changing the address from one log entry to another shows the other one', async () => {
    const bridge = agent()
    const { wrapper, router } = await mountApp('/logs/one')
    expect(wrapper.find('dl').text()).toContain('Project one')
    await router.push('/logs/two')
    await settle()
    expect(bridge.callsOf('GetEvent')).toEqual([['one'], ['two']])
    expect(wrapper.find('dl').text()).toContain('Project two')
    expect(wrapper.find('dl').text()).not.toContain('Project one')
  })

  it('"Triggers" in the sidebar from the start screen loads the list again and drops an error panel', async () => {
    const bridge = agent().fail('GetTriggers', 'no projects today')
    const { wrapper, router } = await mountApp('/')
    expect(wrapper.find('[role=alert]').text()).toContain('no projects today')
    bridge.answer('GetTriggers', [trigger({ project: 'Acme' })])
    // The sidebar's link, as the hash history follows it.
    expect(wrapper.find('nav a[href="#/triggers"]').exists()).toBe(true)
    await router.push('/triggers')
    await settle()
    expect(bridge.callsOf('GetTriggers')).toHaveLength(2)
    expect(wrapper.find('[role=alert]').exists()).toBe(false)
    expect(wrapper.text()).toContain('Acme')
  })
})

describe('start', () => {
  it.each([
    ['signed in', true, 'Triggers'],
    ['signed out', false, 'Nolvo File System Agent'],
  ])('shows only the spinner until the sign-in decision, then the screen (%s)', async (_, answer, heading) => {
    const decision = deferred()
    signedIn(() => decision.promise)
    const router = createAppRouter(createMemoryHistory())
    router.push('/')
    const wrapper = mount(App, { global: { plugins: [router] }, attachTo: document.body })
    await settle()
    expect(wrapper.find('[role=status]').exists()).toBe(true)
    expect(wrapper.find('nav').exists()).toBe(false)
    expect(wrapper.find('h1').exists()).toBe(false)
    decision.resolve(answer)
    await settle()
    expect(wrapper.find('[data-testid=starting]').exists()).toBe(false)
    expect(wrapper.find('h1').text()).toBe(heading)
    expect(wrapper.find('nav').exists()).toBe(answer)
  })
})

describe('the printed address opened again in a tab already on the interface', () => {
  afterEach(() => {
    setTransport(null)
    window.history.replaceState(null, '', '/')
  })

  // The agent in browser mode as the page's fetch() meets it: it answers only requests with the token it knows.
  function agentKnowing(token) {
    const requests = []
    const json = (status, value) => new Response(JSON.stringify(value), { status })
    const fetchImpl = async (url, init) => {
      const bearer = init.headers.Authorization === `Bearer ${token}`
      requests.push({ url, bearer })
      if (!bearer) return json(401, { error: 'this address needs the access token that the agent printed' })
      if (url === '/api/events') return new Response(new ReadableStream(), { status: 200 })
      const answers = { '/api/IsLoggedIn': true, '/api/GetTriggers': [trigger({ project: 'Demo project' })] }
      return url in answers ? json(200, answers[url]) : json(404, { error: `no ${url}` })
    }
    return { fetchImpl, requests }
  }

  it.each([
    ['the sign-in screen', '/#/login'],
    ['another screen', '/#/status'],
  ])('takes its token from %s, keeps it, drops it from the address and shows the start screen', async (_, from) => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    localStorage.setItem(TOKEN_KEY, 'before-the-restart')
    const agent = agentKnowing('after-the-restart')
    const timers = []
    setTransport(
      createBrowserTransport(agent.fetchImpl, {
        locks: null,
        openChannel: null,
        setTimer: (fn) => timers.push(fn),
        clearTimer: () => {},
      }),
    )
    window.history.replaceState(null, '', from)
    const router = createAppRouter()
    mount(App, { global: { plugins: [router] }, attachTo: document.body })
    await router.isReady()
    await settle()
    // The old token opens nothing.
    expect(router.currentRoute.value.path).toBe('/login')

    // Pasted into the address bar: the same page, a new history entry with no state, then "popstate".
    window.history.pushState(null, '', '/#token=after-the-restart')
    window.dispatchEvent(new PopStateEvent('popstate', { state: null }))
    await settle()
    await settle()

    expect(router.currentRoute.value.path).toBe('/')
    expect(window.location.hash).toBe('#/')
    expect(localStorage.getItem(TOKEN_KEY)).toBe('after-the-restart')
    expect(document.querySelector('h1')?.textContent).toBe('Triggers')
    expect(document.body.textContent).toContain('Demo project')
    expect(agent.requests.filter((r) => r.url === '/api/IsLoggedIn').at(-1).bearer).toBe(true)
  })

  it('opens the event stream that the old token had refused again at once, with the new token', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    localStorage.setItem(TOKEN_KEY, 'old')
    const agent = agentKnowing('new')
    const timers = []
    const transport = createBrowserTransport(agent.fetchImpl, {
      locks: null,
      openChannel: null,
      setTimer: (fn) => timers.push(fn) && timers.length,
      clearTimer: () => {},
    })
    setTransport(transport)
    transport.on('triggersUpdated', () => {})
    await settle()
    expect(agent.requests.map((r) => [r.url, r.bearer])).toEqual([['/api/events', false]])
    expect(timers).toHaveLength(1)

    window.history.replaceState(null, '', '/#token=new')
    expect(takeAccessTokenFromAddress()).toBe(true)
    await settle()
    expect(agent.requests.map((r) => [r.url, r.bearer])).toEqual([
      ['/api/events', false],
      ['/api/events', true],
    ])
    // An address without a token changes nothing.
    window.history.replaceState(null, '', '/#/logs')
    expect(takeAccessTokenFromAddress()).toBe(false)
    expect(window.location.hash).toBe('#/logs')
  })
})
