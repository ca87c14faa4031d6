import { describe, expect, it } from 'vitest'
import { createFakeBridge, deferred } from './fakeBridge.js'
import { mountApp, settle } from './mountApp.js'

async function openLogin() {
  const bridge = createFakeBridge().answer('IsLoggedIn', false).answer('GetTriggers', [])
  const app = await mountApp('/login')
  return { bridge, ...app, input: app.wrapper.find('input#code'), button: app.wrapper.find('button[type=submit]') }
}

describe('sign-in screen', () => {
  it('offers a six-character field with the focus', async () => {
    const { input } = await openLogin()
    expect(input.attributes()).toMatchObject({ maxlength: '6', minlength: '6', placeholder: 'e.g. ABC123' })
    expect(document.activeElement).toBe(input.element)
  })

  it.each([
    ['', false],
    ['ABC12', false],
    ['ABC123', true],
    ['abc123', true],
    [' abc12', true],
  ])('code "%s" enables Continue: %s', async (code, enabled) => {
    const { bridge, input, button } = await openLogin()
    bridge.answer('RetrieveKey', null).answer('InitServices', null)
    await input.setValue(code)
    expect(button.attributes('disabled') === undefined).toBe(enabled)
    await input.trigger('submit')
    await settle()
    expect(bridge.callsOf('RetrieveKey')).toEqual(enabled ? [[code]] : [])
  })

  it('redeems the code, starts the services and replaces the location by the trigger list', async () => {
    const { bridge, input, router, history, wrapper } = await openLogin()
    bridge.answer('RetrieveKey', null).answer('InitServices', () => {
      bridge.answer('IsLoggedIn', true)
      return null
    })
    const push = []
    const realPush = history.push.bind(history)
    history.push = (...a) => (push.push(a[0]), realPush(...a))
    await input.setValue('ABC123')
    await wrapper.find('form').trigger('submit')
    await settle()
    expect(bridge.calls.map((c) => c.operation)).toEqual(['RetrieveKey', 'InitServices', 'IsLoggedIn', 'GetTriggers'])
    expect(router.currentRoute.value.path).toBe('/')
    expect(push).toEqual([])
    expect(wrapper.find('nav').exists()).toBe(true)
  })

  it.each([
    ['the redemption fails', 'RetrieveKey', ['RetrieveKey']],
    ['starting the services fails', 'InitServices', ['RetrieveKey', 'InitServices']],
  ])('when %s the error shows and stays until the next try', async (_, failing, calls) => {
    const { bridge, input, wrapper, router } = await openLogin()
    bridge.answer('RetrieveKey', null).answer('InitServices', null).fail(failing, 'Invalid key retrieval code')
    await input.setValue('ABC123')
    await wrapper.find('form').trigger('submit')
    await settle()
    expect(bridge.calls.map((c) => c.operation)).toEqual(calls)
    expect(wrapper.find('[role=alert]').text()).toBe('Invalid key retrieval code')
    expect(input.element.value).toBe('ABC123')
    expect(router.currentRoute.value.path).toBe('/login')

    const pending = deferred()
    bridge.answer('RetrieveKey', () => pending.promise)
    await wrapper.find('form').trigger('submit')
    await settle()
    expect(wrapper.find('[role=alert]').exists()).toBe(false)
    pending.reject(new Error('again'))
    await settle()
    expect(wrapper.find('[role=alert]').text()).toBe('again')
  })

  it('ignores the field and the button while a sign-in runs', async () => {
    const { bridge, input, button, wrapper } = await openLogin()
    const pending = deferred()
    bridge.answer('RetrieveKey', () => pending.promise).answer('InitServices', null)
    await input.setValue('ABC123')
    await wrapper.find('form').trigger('submit')
    await settle()
    expect(input.attributes('disabled')).toBeDefined()
    expect(button.attributes('disabled')).toBeDefined()
    await wrapper.find('form').trigger('submit')
    await settle()
    expect(bridge.callsOf('RetrieveKey')).toHaveLength(1)
    pending.reject(new Error('x'))
    await settle()
    expect(input.attributes('disabled')).toBeUndefined()
  })

  it('links the key retrieval code to the web application in the default browser', async () => {
    const { wrapper } = await openLogin()
    const link = wrapper.find('a')
    expect(link.text()).toBe('key retrieval code')
    expect(link.attributes('href')).toMatch(/^https:\/\//)
    expect(link.attributes('target')).toBe('_blank')
  })
})
