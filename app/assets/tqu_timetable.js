// Runs in the app's isolated script world on an academic-affairs page: confirms the login, reads
// the current term from the calendar, and reads the timetable of that term. Reports through the
// channel ZhixiuTimetable, one final message per run; an aborted run reports nothing more.
function zhixiuReadTimetable(nonce, timetable, calendar) {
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
  const semesters = { '3': 1, '12': 2, '16': 3 };
  const codes = { 1: '3', 2: '12', 3: '16' };

  function post(message) {
    if (run.aborted || finished) return;
    let text = JSON.stringify(Object.assign({ nonce: nonce }, message));
    if (text.length > limit) text = JSON.stringify({ nonce: nonce, error: 'too_large' });
    try { ZhixiuTimetable.postMessage(text); } catch (e) { /* channel gone with the page */ }
  }
  function final(message) {
    post(message);
    finished = true;
    if (window.__zhixiuRequest === run) window.__zhixiuRequest = null;
  }

  function rendered(element) {
    return element.getClientRects().length > 0 && getComputedStyle(element).visibility !== 'hidden';
  }
  function verificationShown() {
    return Array.prototype.some.call(document.querySelectorAll('#jwVerify, .verify-mask, .dx_captcha'), rendered);
  }
  // Runs `next` once no verification is on screen, telling the app while one is.
  function afterVerification(next) {
    if (!verificationShown()) return next();
    post({ stage: 'verification' });
    run.observer = new MutationObserver(() => {
      if (run.aborted || verificationShown()) return;
      run.observer.disconnect();
      run.observer = null;
      next();
    });
    run.observer.observe(document.documentElement, { childList: true, subtree: true, attributes: true });
  }

  // A POST of `body` to `path` on this site; `done(status, text, url)`, status 0 on failure.
  function request(path, body, done) {
    const xhr = new XMLHttpRequest();
    run.xhr = xhr;
    xhr.open('POST', path);
    xhr.setRequestHeader('Content-Type', 'application/x-www-form-urlencoded;charset=UTF-8');
    xhr.setRequestHeader('X-Requested-With', 'XMLHttpRequest');
    xhr.onload = () => { if (!run.aborted) done(xhr.status, xhr.responseText, xhr.responseURL || ''); };
    xhr.onerror = xhr.ontimeout = () => { if (!run.aborted) done(0, '', ''); };
    xhr.send(body);
  }
  function sessionLost(url) {
    return /login_slogin/i.test(url) || /\/authserver\/login/.test(url);
  }

  // The term in the calendar fragment `root`: {"year", "semester", "term_code", "week_one_monday"?}.
  function readCalendar(root) {
    const field = (id) => { const element = root.querySelector('#' + id); return element ? String(element.value || '').trim() : ''; };
    let year = field('xnm');
    let code = field('xqm');
    const title = root.querySelector('#xnxqmc');
    const named = title ? /(\d{4})\s*-\s*\d{4}\s*学年\s*([123])\s*学期/.exec(title.textContent) : null;
    // The title only stands in for fields that are missing, never for ones it cannot read.
    if (!year && named) year = named[1];
    if (!code && named) code = codes[Number(named[2])];
    if (!/^\d{4}$/.test(year) || !semesters[code]) return null;
    const result = { year: Number(year), semester: semesters[code], term_code: code };
    const range = root.querySelector('.xl_range');
    const first = range ? /(\d{4})-(\d{2})-(\d{2})/.exec(range.textContent) : null;
    if (first) {
      const day = new Date(Date.UTC(Number(first[1]), Number(first[2]) - 1, Number(first[3])));
      if (day.getUTCDay() === 1 && day.toISOString().slice(0, 10) === first[0]) result.week_one_monday = first[0];
    }
    return result;
  }

  function openTimetable() {
    // The menu loads its calendar itself; fetch it only when it is not there yet.
    if (document.querySelector('#xnm, #xnxqmc')) {
      const shown = readCalendar(document);
      return final(shown ? { openTimetable: true, calendar: shown } : { error: 'term' });
    }
    request('/xtgl/index_cxAreaFive.html?localeKey=zh_CN&gnmkdm=index', '', (status, text, url) => {
      if (sessionLost(url)) return final({ error: 'login' });
      if (status !== 200) return final({ diagnostic: { step: 'calendar', status: status }, error: 'calendar' });
      const found = readCalendar(new DOMParser().parseFromString(text, 'text/html'));
      final(found ? { openTimetable: true, calendar: found } : { error: 'term' });
    });
  }

  // The term chosen on the timetable page, when the app has no calendar to give.
  function pageTerm() {
    const year = document.querySelector('#xnm');
    const code = document.querySelector('#xqm');
    if (!year || !code || !/^\d{4}$/.test(year.value) || !semesters[code.value]) return null;
    return { year: Number(year.value), semester: semesters[code.value], term_code: code.value };
  }

  function readTimetable(term) {
    post({ stage: 'reading' });
    const body = 'xnm=' + encodeURIComponent(term.year) + '&xqm=' + encodeURIComponent(codes[term.semester]) + '&kzlx=ck&xsdm=';
    request('/kbcx/xskbcx_cxXsgrkb.html?gnmkdm=N2151', body, (status, text, url) => {
      if (sessionLost(url)) return final({ error: 'login' });
      if (status === 403 && verificationShown()) return afterVerification(() => readTimetable(term));
      if (status !== 200) return final({ diagnostic: { step: 'timetable', status: status }, error: 'status' });
      let answer = null;
      try { answer = JSON.parse(text); } catch (e) { answer = null; }
      if (!answer || typeof answer !== 'object' || !Array.isArray(answer.kbList) ||
          (answer.sjkList !== undefined && answer.sjkList !== null && !Array.isArray(answer.sjkList)))
        return final({ diagnostic: { step: 'timetable', status: status, length: text.length }, error: 'format' });
      const data = { year: term.year, semester: term.semester, kbList: answer.kbList };
      if (Array.isArray(answer.sjkList)) data.sjkList = answer.sjkList;
      if (typeof term.week_one_monday === 'string') data.week_one_monday = term.week_one_monday;
      post({ diagnostic: { courses: data.kbList.length, practice: (data.sjkList || []).length } });
      final({ data: data });
    });
  }

  const path = location.pathname;
  if (/login_slogin/i.test(path) || document.querySelector('input[type="password"]')) return final({ error: 'login' });
  if (!timetable) return final({ authenticated: true });
  afterVerification(() => {
    if (!path.startsWith('/kbcx/xskbcx_cxXskbcxIndex.html')) return openTimetable();
    const valid = calendar && typeof calendar === 'object' && Number.isInteger(calendar.year) && codes[calendar.semester];
    const term = valid ? calendar : pageTerm();
    if (!term) return final({ error: 'term' });
    readTimetable(term);
  });
}
