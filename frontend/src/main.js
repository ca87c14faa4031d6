import { createApp } from 'vue'
import App from './App.vue'
import { connectBridge } from './bridge.js'
import { createAppRouter } from './router.js'
import { useSettings } from './settings.js'
import './style.css'

connectBridge()
// The saved filters are read once, when the interface starts.
useSettings()
createApp(App).use(createAppRouter()).mount('#app')
