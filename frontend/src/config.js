// Settings fixed when the agent is built.
export const webAppUrl = import.meta.env.VITE_WEB_APP_URL || 'https://app.nolvo.cloud'
