// Times as the screens show them: relative to now ("2 days ago", never "yesterday") and as full local date-times.

import { userLocale } from './locale.js'

export const ZERO_TIME = '0001-01-01T00:00:00Z'

const units = [
  ['year', 365 * 24 * 3600 * 1000],
  ['month', 30 * 24 * 3600 * 1000],
  ['day', 24 * 3600 * 1000],
  ['hour', 3600 * 1000],
  ['minute', 60 * 1000],
  ['second', 1000],
]


let formatter = null
function relativeFormatter() {
  if (!formatter) formatter = new Intl.RelativeTimeFormat(userLocale(), { numeric: 'always' })
  return formatter
}

// The largest unit in which the distance amounts to at least one, the count rounded toward zero; past and future
// alike. Under one second: "0 seconds ago".
export function relativeTime(time, now = Date.now()) {
  const when = time instanceof Date ? time.getTime() : Date.parse(time)
  if (Number.isNaN(when)) return ''
  const difference = when - now
  const distance = Math.abs(difference)
  for (const [unit, size] of units) {
    const count = Math.trunc(distance / size)
    if (count >= 1) return relativeFormatter().format(difference < 0 ? -count : count, unit)
  }
  return relativeFormatter().format(-0, 'second')
}

let dateTime = null
// "December 13, 2026 at 10:15:30 AM UTC" in the user's locale and time zone.
export function fullDateTime(time) {
  const when = time instanceof Date ? time : new Date(time)
  if (Number.isNaN(when.getTime())) return String(time ?? '')
  if (!dateTime) {
    dateTime = new Intl.DateTimeFormat(userLocale(), {
      year: 'numeric',
      month: 'long',
      day: 'numeric',
      hour: 'numeric',
      minute: '2-digit',
      second: '2-digit',
      timeZoneName: 'short',
    })
  }
  return dateTime.format(when)
}
