import { describe, expect, it, vi } from 'vitest'
import { createFakeBridge } from './fakeBridge.js'
import { mountApp, settle } from './mountApp.js'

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
