// The user's language, for sorting and for dates. A web view started under the C locale reports a language
// tag that Intl refuses ("c"); taken as it is, it would stop every screen that sorts or formats a time, so a
// tag that Intl does not accept falls back to English.
export function userLocale() {
  const tag = typeof navigator !== 'undefined' ? navigator.language : undefined
  if (!tag) return 'en'
  try {
    return Intl.getCanonicalLocales(tag)[0] ?? 'en'
  } catch {
    return 'en'
  }
}
