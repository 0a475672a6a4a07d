// Runs in the app's isolated script world on an academic-affairs page: reads every published
// grade, page by page, into records with the app's own field names. Reports through the channel
// ZhixiuTimetable, one final message per run; an aborted run reports nothing more.
function zhixiuReadGrades(nonce, timetable, calendar) {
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
  const pageSize = 100;
  const maxRecords = 5000;
  const semesters = { '3': 1, '12': 2, '16': 3 };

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

  // The university's record as the app's eleven grade fields; members it lacks stay out.
  function record(item) {
    const text = (value) => (value === undefined || value === null ? undefined : String(value));
    const year = /^\d{4}$/.test(String(item.xnm)) ? Number(item.xnm) : undefined;
    const semester = semesters[String(item.xqm)];
    const invalidated = item.cjsfzf === undefined || item.cjsfzf === null ? undefined : /^(是|1|true)$/i.test(String(item.cjsfzf));
    const fields = {
      year: year, semester: semester, course: text(item.kcmc), course_code: text(item.kch !== undefined ? item.kch : item.kch_id),
      grade: text(item.cj), credits: text(item.xf), grade_point: text(item.jd), course_type: text(item.kcxzmc),
      exam_type: text(item.ksxz), remark: text(item.bz), invalidated: invalidated,
    };
    const out = {};
    for (const name of Object.keys(fields)) if (fields[name] !== undefined) out[name] = fields[name];
    return out;
  }

  function readPage(number, records) {
    const body = 'xnm=&xqm=&_search=false&nd=' + Date.now() + '&queryModel.showCount=' + pageSize +
      '&queryModel.currentPage=' + number + '&queryModel.sortName=&queryModel.sortOrder=asc&time=0';
    request('/cjcx/cjcx_cxXsgrcj.html?doType=query&gnmkdm=N305005', body, (status, text, url) => {
      if (/login_slogin/i.test(url) || /\/authserver\/login/.test(url)) return final({ error: 'login' });
      if (status === 403 && verificationShown()) return afterVerification(() => { post({ stage: 'reading' }); readPage(number, records); });
      if (status !== 200) return final({ diagnostic: { step: 'grades', page: number, status: status }, error: 'status' });
      let answer = null;
      try { answer = JSON.parse(text); } catch (e) { answer = null; }
      if (!answer || typeof answer !== 'object' || !Array.isArray(answer.items) || !answer.items.every((item) => item && typeof item === 'object'))
        return final({ diagnostic: { step: 'grades', page: number, status: status, length: text.length }, error: 'format' });
      const pages = Number(answer.totalPage);
      const total = Number(answer.totalCount);
      answer.items.forEach((item) => records.push(record(item)));
      if (records.length > maxRecords) return final({ diagnostic: { step: 'grades', records: records.length }, error: 'too_many' });
      if (Number.isInteger(pages) && number < pages && answer.items.length > 0) return readPage(number + 1, records);
      if (Number.isInteger(total) && total !== records.length)
        return final({ diagnostic: { step: 'grades', pages: number, records: records.length, total: total }, error: 'incomplete' });
      post({ diagnostic: { step: 'grades', pages: number, records: records.length } });
      final({ data: { records: records } });
    });
  }

  const path = location.pathname;
  if (/login_slogin/i.test(path) || document.querySelector('input[type="password"]')) return final({ error: 'login' });
  if (!path.startsWith('/cjcx/cjcx_cxDgXscj.html')) return final({ openGrades: true });
  afterVerification(() => {
    post({ stage: 'reading' });
    readPage(1, []);
  });
}
