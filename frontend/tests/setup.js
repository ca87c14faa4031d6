import { enableAutoUnmount } from '@vue/test-utils'
import { afterEach, beforeEach, vi } from 'vitest'
import { resetSettingsForTests } from '../src/settings.js'

enableAutoUnmount(afterEach)

beforeEach(() => {
  localStorage.clear()
  resetSettingsForTests()
})

afterEach(() => {
  vi.useRealTimers()
  vi.restoreAllMocks()
  document.body.innerHTML = ''
})
