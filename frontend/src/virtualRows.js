import { computed, onMounted, onUnmounted, ref, watch } from 'vue'

// Long tables (ten thousand files or events) render only the rows near the window's view, between two spacer
// rows that keep the scroll height, so that a refresh costs the same whatever the length. Short tables render
// whole. Rows have one line each (no wrapping), so one measured height serves for all.
export const RENDER_ALL_UP_TO = 150
// The render benchmark sets this before the page loads to measure the cost of rendering every row.
const renderEveryRow = () => typeof window !== 'undefined' && window.__nolvoRenderEveryRow === true
const OVERSCAN = 20
const DEFAULT_ROW_HEIGHT = 53

export function useVirtualRows(rows, tableBody) {
  const scrollTop = ref(0)
  const viewHeight = ref(typeof window !== 'undefined' ? window.innerHeight || 900 : 900)
  const rowHeight = ref(DEFAULT_ROW_HEIGHT)
  const bodyTop = ref(0)
  let frame = 0

  function measure() {
    frame = 0
    const body = tableBody.value
    if (!body) return
    const rect = body.getBoundingClientRect()
    bodyTop.value = rect.top + window.scrollY
    scrollTop.value = window.scrollY
    viewHeight.value = window.innerHeight || viewHeight.value
    const first = body.querySelector('tr[data-row]')
    const height = first?.getBoundingClientRect().height
    if (height && height > 8) rowHeight.value = height
  }

  function schedule() {
    if (!frame) frame = requestAnimationFrame(measure)
  }

  // The table appears only once the screen has loaded, and its rows change with every refresh.
  watch([tableBody, () => rows.value.length], schedule)

  onMounted(() => {
    window.addEventListener('scroll', schedule, { passive: true })
    window.addEventListener('resize', schedule, { passive: true })
    schedule()
  })
  onUnmounted(() => {
    window.removeEventListener('scroll', schedule)
    window.removeEventListener('resize', schedule)
    if (frame) cancelAnimationFrame(frame)
  })

  const range = computed(() => {
    const count = rows.value.length
    if (count <= RENDER_ALL_UP_TO || renderEveryRow()) return { start: 0, end: count }
    const offset = Math.max(0, scrollTop.value - bodyTop.value)
    const end = Math.min(count, Math.ceil((offset + viewHeight.value) / rowHeight.value) + OVERSCAN)
    // A list that shrank below the scroll position shows its last rows until the browser scrolls back.
    const start = Math.min(Math.max(0, Math.floor(offset / rowHeight.value) - OVERSCAN), Math.max(0, end - Math.ceil(viewHeight.value / rowHeight.value) - OVERSCAN))
    return { start, end }
  })

  const visible = computed(() => {
    const { start, end } = range.value
    const out = new Array(end - start)
    for (let i = start; i < end; i++) out[i - start] = { row: rows.value[i], index: i }
    return out
  })
  const padTop = computed(() => range.value.start * rowHeight.value)
  const padBottom = computed(() => (rows.value.length - range.value.end) * rowHeight.value)

  return { visible, padTop, padBottom, remeasure: schedule }
}
