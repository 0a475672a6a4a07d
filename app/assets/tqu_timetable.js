// Runs in the app's isolated script world on an academic-affairs page, after tqu_reader.js:
// confirms the login, reads the current term from the calendar, and reads the timetable of
// that term.
function zhixiuReadTimetable(nonce, timetable, calendar) {
  'use strict';
  const reader = zhixiuReader(nonce);
  const semesters = reader.semesters;
  const codes = { 1: '3', 2: '12', 3: '16' };

  // The term in the calendar fragment `root`: {"year", "semester", "term_code",
  // "week_one_monday"?}; only {"week_one_monday"?} when the fragment has no term fields and a
  // heading we cannot read (the timetable page's selection then decides); null when its fields
  // name a term we do not know.
  function readCalendar(root) {
    const field = (id) => { const element = root.querySelector('#' + id); return element ? String(element.value || '').trim() : ''; };
    let year = field('xnm');
    let code = field('xqm');
    const title = root.querySelector('#xnxqmc');
    const named = title ? /(\d{4})\s*-\s*\d{4}\s*学年\s*([123])\s*学期/.exec(title.textContent) : null;
    // The title only stands in for fields that are missing, never for ones it cannot read.
    if (!year && named) year = named[1];
    if (!code && named) code = codes[Number(named[2])];
    const range = root.querySelector('.xl_range');
    const first = range ? /(\d{4})-(\d{2})-(\d{2})/.exec(range.textContent) : null;
    let monday = null;
    if (first) {
      const day = new Date(Date.UTC(Number(first[1]), Number(first[2]) - 1, Number(first[3])));
      if (day.getUTCDay() === 1 && day.toISOString().slice(0, 10) === first[0]) monday = first[0];
    }
    if (!year && !code) return monday ? { week_one_monday: monday } : {};
    if (!/^\d{4}$/.test(year) || !semesters[code]) return null;
    const result = { year: Number(year), semester: semesters[code], term_code: code };
    if (monday) result.week_one_monday = monday;
    return result;
  }

  function openTimetable() {
    // The menu loads its calendar itself; fetch it only when it is not there yet.
    if (document.querySelector('#xnm, #xnxqmc')) {
      const shown = readCalendar(document);
      return reader.final(shown ? { openTimetable: true, calendar: shown } : { error: 'term' });
    }
    reader.request('/xtgl/index_cxAreaFive.html?localeKey=zh_CN&gnmkdm=index', '', (status, text, url) => {
      if (reader.sessionLost(url)) return reader.final({ error: 'login' });
      if (status !== 200) return reader.final({ diagnostic: { step: 'calendar', status: status }, error: 'calendar' });
      const found = readCalendar(new DOMParser().parseFromString(text, 'text/html'));
      reader.final(found ? { openTimetable: true, calendar: found } : { error: 'term' });
    });
  }

  // The term chosen on the timetable page, when the calendar named none.
  function pageTerm() {
    const year = document.querySelector('#xnm');
    const code = document.querySelector('#xqm');
    if (!year || !code || !/^\d{4}$/.test(year.value) || !semesters[code.value]) return null;
    return { year: Number(year.value), semester: semesters[code.value], term_code: code.value };
  }

  function readTimetable(term) {
    reader.post({ stage: 'reading' });
    const body = 'xnm=' + encodeURIComponent(term.year) + '&xqm=' + encodeURIComponent(codes[term.semester]) + '&kzlx=ck&xsdm=';
    reader.request('/kbcx/xskbcx_cxXsgrkb.html?gnmkdm=N2151', body, (status, text, url) => {
      if (reader.sessionLost(url)) return reader.final({ error: 'login' });
      if (status === 403 && reader.verificationShown()) return reader.afterVerification(() => readTimetable(term));
      if (status !== 200) return reader.final({ diagnostic: { step: 'timetable', status: status }, error: 'status' });
      let answer = null;
      try { answer = JSON.parse(text); } catch (e) { answer = null; }
      if (!answer || typeof answer !== 'object' || !Array.isArray(answer.kbList) ||
          (answer.sjkList !== undefined && answer.sjkList !== null && !Array.isArray(answer.sjkList)))
        return reader.final({ diagnostic: { step: 'timetable', status: status, length: text.length }, error: 'format' });
      const data = { year: term.year, semester: term.semester, kbList: answer.kbList };
      if (Array.isArray(answer.sjkList)) data.sjkList = answer.sjkList;
      if (typeof term.week_one_monday === 'string') data.week_one_monday = term.week_one_monday;
      reader.post({ diagnostic: { courses: data.kbList.length, practice: (data.sjkList || []).length } });
      reader.result({ data: data });
    });
  }

  if (reader.onLoginPage()) return reader.final({ error: 'login' });
  if (!timetable) return reader.result({ authenticated: true });
  reader.afterVerification(() => {
    if (!location.pathname.startsWith('/kbcx/xskbcx_cxXskbcxIndex.html')) return openTimetable();
    const given = calendar && typeof calendar === 'object' ? calendar : {};
    const valid = Number.isInteger(given.year) && codes[given.semester];
    const term = valid ? given : pageTerm();
    if (!term) return reader.final({ error: 'term' });
    if (!valid && typeof given.week_one_monday === 'string') term.week_one_monday = given.week_one_monday;
    readTimetable(term);
  });
}
