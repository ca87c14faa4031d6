import { onMounted, onUnmounted, ref, shallowRef } from 'vue'
import { errorText } from './bridge.js'

// A list that a screen loads at once and then every `intervalMs` while it is shown. An answer older than the
// one already shown, or one that arrives after the screen was left, is dropped. The first failure is kept for
// the error panel until the screen is opened again.
export function usePolledList(load, intervalMs) {
  const rows = shallowRef([])
  const loading = ref(true)
  const failed = ref(false)
  const error = ref('')
  const state = { alive: true }

  let timer = 0
  let started = 0
  let applied = 0

  function fail(e) {
    if (failed.value) return
    failed.value = true
    error.value = errorText(e)
  }

  async function refresh() {
    const sequence = ++started
    try {
      const answer = await load()
      if (!state.alive || sequence < applied) return
      applied = sequence
      rows.value = answer ?? []
    } catch (e) {
      if (state.alive) fail(e)
    } finally {
      if (state.alive) loading.value = false
    }
  }

  onMounted(() => {
    refresh()
    timer = setInterval(refresh, intervalMs)
  })
  onUnmounted(() => {
    state.alive = false
    clearInterval(timer)
  })

  return { rows, loading, failed, error, fail, state }
}
