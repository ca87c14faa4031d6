import { createApp } from 'vue'
import App from './App.vue'
import { createAppRouter } from './router.js'
import './style.css'

createApp(App).use(createAppRouter()).mount('#app')
