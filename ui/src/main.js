import './style.css';
import * as api from './api.js';

const about = document.getElementById('about');
api.appInfo().then((info) => {
  about.textContent = `${info.name} v${info.version} · ${info.copyright}`;
  document.title = `${info.name} ${info.version}`;
}, () => {});
