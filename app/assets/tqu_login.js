// Runs in the app's isolated script world on the university's CAS login page: the page's own
// globals are out of reach, only its DOM is shared. Reports through the channel ZhixiuLogin.
function zhixiuLogin(config) {
  'use strict';
  if (typeof window.__zhixiuLoginCleanup === 'function') window.__zhixiuLoginCleanup();
  config = config || {};
  let sequence = 0;
  let stopped = false;
  let filled = null;
  let reportedVerification = false;
  let pendingFill = null;
  const timers = [];

  function post(kind, extra) {
    if (stopped) return;
    const text = JSON.stringify(Object.assign({ nonce: config.nonce, sequence: sequence + 1, kind: kind }, extra || {}));
    // The app drops longer login messages; spending a sequence number on one would be harmless,
    // but a credentials message that long is not worth sending.
    if (text.length > 2000) return;
    sequence += 1;
    try { ZhixiuLogin.postMessage(text); } catch (e) { /* channel gone with the page */ }
  }

  function onLoginPage() {
    return location.protocol === 'https:' && location.pathname.startsWith('/authserver/login') &&
      (!config.host || location.host === config.host);
  }

  function rendered(element) {
    return element.getClientRects().length > 0 && getComputedStyle(element).visibility !== 'hidden';
  }

  function anyRendered(selector) {
    return Array.prototype.some.call(document.querySelectorAll(selector), rendered);
  }

  function verificationShown() {
    return anyRendered('input[name="captcha"], #captcha, .geetest_panel, .geetest_window, #dynamicCode');
  }

  // The same test as the app's saved-password error detector.
  function errorShown() {
    return Array.prototype.some.call(
      document.querySelectorAll('.login-main #formErrorTip, .login-main #showErrorTip, .login-error'),
      (element) => rendered(element) && /账号|用户名|密码|冻结|锁定|认证失败/.test(element.textContent) &&
        /错误|不正确|失败|冻结|锁定|无效|次数/.test(element.textContent));
  }

  // The visible password field, its form's user-name field and submit button.
  function findForm() {
    const passwords = Array.prototype.filter.call(document.querySelectorAll('input[type="password"]'), rendered);
    for (const password of passwords) {
      const form = password.form;
      if (!form) continue;
      const username = form.querySelector('#username, input[name="username"]');
      const button = form.querySelector('#login_submit, button[type="submit"], input[type="submit"]');
      if (username && rendered(username) && button) return { form: form, username: username, password: password, button: button };
    }
    return null;
  }

  // Sets a field as typing would, so that the page's own handlers see the value.
  function setValue(input, value) {
    input.focus();
    input.value = value;
    input.dispatchEvent(new Event('input', { bubbles: true }));
    input.dispatchEvent(new Event('change', { bubbles: true }));
  }

  function fillAndSubmit(found) {
    if (stopped || !onLoginPage() || !found.form.isConnected) return;
    setValue(found.username, String(config.username));
    setValue(found.password, String(config.password));
    filled = { username: found.username.value, password: found.password.value };
    // The page's own submit handler transforms the password; a click runs it like a user's.
    found.button.click();
  }

  function reportVerification() {
    if (reportedVerification || !verificationShown()) return false;
    reportedVerification = true;
    post('verification');
    return true;
  }

  // Submit events pass the window first (capture) and last (bubble), around the page's handlers.
  let typed = null;
  function beforeSubmit(event) {
    const found = findForm();
    typed = found && event.target === found.form ? { username: found.username.value, password: found.password.value } : null;
  }
  function afterSubmit(event) {
    const values = typed;
    typed = null;
    if (!values) return;
    if (event.defaultPrevented) {
      // The page stopped it itself: an empty field, or a slider to solve first.
      timers.push(setTimeout(reportVerification, 0));
      return;
    }
    const automatic = filled && values.username === filled.username && values.password === filled.password;
    // The name always goes (the screen checks it is the same student); the password only to be kept.
    if (!automatic && values.username) {
      const credentials = { username: values.username };
      if (config.remember === true && values.password) credentials.password = values.password;
      post('credentials', credentials);
    }
    // The app counts a try of the saved password only when it was the pair that went.
    post('submitted', automatic ? { automatic: true } : null);
  }
  window.addEventListener('submit', beforeSubmit, true);
  window.addEventListener('submit', afterSubmit, false);

  // Verification panels that appear later (a slider after a click) and forms put in place late.
  const observer = new MutationObserver(() => {
    if (pendingFill && findForm()) {
      const start = pendingFill;
      pendingFill = null;
      start();
    }
    if (!reportedVerification && verificationShown()) reportVerification();
  });
  observer.observe(document.documentElement, { childList: true, subtree: true, attributes: true, attributeFilter: ['style', 'class', 'hidden'] });

  window.__zhixiuLoginCleanup = function () {
    stopped = true;
    pendingFill = null;
    observer.disconnect();
    timers.forEach(clearTimeout);
    window.removeEventListener('submit', beforeSubmit, true);
    window.removeEventListener('submit', afterSubmit, false);
  };

  const automatic = config.auto === true && typeof config.username === 'string' && config.username !== '' &&
    typeof config.password === 'string' && config.password !== '';
  // Filled only on the login page of the host the app decided on: a navigation in between must
  // not receive the password.
  if (!automatic || !onLoginPage() || errorShown()) {
    if (!reportVerification()) post('manual');
    return false;
  }
  if (reportVerification()) return false;
  const start = () => {
    if (stopped || !onLoginPage()) return;
    if (reportVerification()) return;
    const found = findForm();
    if (found) fillAndSubmit(found);
  };
  if (findForm()) timers.push(setTimeout(start, 0));
  else pendingFill = start;
  return true;
}
