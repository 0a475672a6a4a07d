// Bundled before each reading script (tqu_timetable.js, tqu_grades.js): one run of a reader in
// the app's isolated script world on an academic-affairs page. It reports through the channel
// ZhixiuTimetable, one final message per run; an aborted run reports nothing more.
function zhixiuReader(nonce) {
  'use strict';
  if (window.__zhixiuRequest && typeof window.__zhixiuRequest.abort === 'function') window.__zhixiuRequest.abort();
  const run = { aborted: false, xhr: null, observer: null };
  run.abort = function () {
    run.aborted = true;
    if (run.observer) run.observer.disconnect();
    if (run.xhr) run.xhr.abort();
  };
  window.__zhixiuRequest = run;
  let finished = false;
  const limit = 2000000;
  const reader = { semesters: { '3': 1, '12': 2, '16': 3 } };

  reader.post = function (message) {
    if (run.aborted || finished) return;
    let text = JSON.stringify(Object.assign({ nonce: nonce }, message));
    if (text.length > limit) text = JSON.stringify({ nonce: nonce, error: 'too_large' });
    try { ZhixiuTimetable.postMessage(text); } catch (e) { /* channel gone with the page */ }
  };
  reader.final = function (message) {
    reader.post(message);
    finished = true;
    if (window.__zhixiuRequest === run) window.__zhixiuRequest = null;
  };
  // A result names the student the site shows as signed in, so that the app can tell whose
  // login it is without having seen the login.
  reader.result = function (message) {
    const student = reader.student();
    reader.final(student ? Object.assign({}, message, { student: student }) : message);
  };
  reader.student = function () {
    const field = document.querySelector('#sessionUserKey');
    const value = field ? String(field.value || '').trim() : '';
    return /^[A-Za-z0-9_-]{1,64}$/.test(value) ? value : null;
  };

  function rendered(element) {
    return element.getClientRects().length > 0 && getComputedStyle(element).visibility !== 'hidden';
  }
  reader.verificationShown = function () {
    return Array.prototype.some.call(document.querySelectorAll('#jwVerify, .verify-mask, .dx_captcha'), rendered);
  };
  // Runs `next` once no verification is on screen, telling the app while one is.
  reader.afterVerification = function (next) {
    if (!reader.verificationShown()) return next();
    reader.post({ stage: 'verification' });
    run.observer = new MutationObserver(() => {
      if (run.aborted || reader.verificationShown()) return;
      run.observer.disconnect();
      run.observer = null;
      next();
    });
    run.observer.observe(document.documentElement, { childList: true, subtree: true, attributes: true });
  };

  // A POST of `body` to `path` on this site; `done(status, text, url)`, status 0 on failure.
  reader.request = function (path, body, done) {
    const xhr = new XMLHttpRequest();
    run.xhr = xhr;
    xhr.open('POST', path);
    xhr.setRequestHeader('Content-Type', 'application/x-www-form-urlencoded;charset=UTF-8');
    xhr.setRequestHeader('X-Requested-With', 'XMLHttpRequest');
    xhr.onload = () => { if (!run.aborted) done(xhr.status, xhr.responseText, xhr.responseURL || ''); };
    xhr.onerror = xhr.ontimeout = () => { if (!run.aborted) done(0, '', ''); };
    xhr.send(body);
  };
  reader.sessionLost = function (url) {
    return /login_slogin/i.test(url) || /\/authserver\/login/.test(url);
  };
  // The page itself is a login page: the academic session is gone.
  reader.onLoginPage = function () {
    return /login_slogin/i.test(location.pathname) || !!document.querySelector('input[type="password"]');
  };
  return reader;
}
