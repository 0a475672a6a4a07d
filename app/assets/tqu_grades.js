// Runs in the app's isolated script world on an academic-affairs page, after tqu_reader.js:
// reads every published grade, page by page, into records with the app's own field names.
function zhixiuReadGrades(nonce, timetable, calendar) {
  'use strict';
  const reader = zhixiuReader(nonce);
  const pageSize = 100;
  const maxRecords = 5000;

  // The university's record as the app's eleven grade fields; members it lacks stay out.
  function record(item) {
    const text = (value) => (value === undefined || value === null ? undefined : String(value));
    const year = /^\d{4}$/.test(String(item.xnm)) ? Number(item.xnm) : undefined;
    const semester = reader.semesters[String(item.xqm)];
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
    reader.request('/cjcx/cjcx_cxXsgrcj.html?doType=query&gnmkdm=N305005', body, (status, text, url) => {
      if (reader.sessionLost(url)) return reader.final({ error: 'login' });
      if (status === 403 && reader.verificationShown()) return reader.afterVerification(() => { reader.post({ stage: 'reading' }); readPage(number, records); });
      if (status !== 200) return reader.final({ diagnostic: { step: 'grades', page: number, status: status }, error: 'status' });
      let answer = null;
      try { answer = JSON.parse(text); } catch (e) { answer = null; }
      if (!answer || typeof answer !== 'object' || !Array.isArray(answer.items) || !answer.items.every((item) => item && typeof item === 'object'))
        return reader.final({ diagnostic: { step: 'grades', page: number, status: status, length: text.length }, error: 'format' });
      const pages = Number(answer.totalPage);
      const total = Number(answer.totalCount);
      answer.items.forEach((item) => records.push(record(item)));
      if (records.length > maxRecords) return reader.final({ diagnostic: { step: 'grades', records: records.length }, error: 'too_many' });
      if (Number.isInteger(pages) && number < pages && answer.items.length > 0) return readPage(number + 1, records);
      if (Number.isInteger(total) && total !== records.length)
        return reader.final({ diagnostic: { step: 'grades', pages: number, records: records.length, total: total }, error: 'incomplete' });
      reader.post({ diagnostic: { step: 'grades', pages: number, records: records.length } });
      reader.result({ data: { records: records } });
    });
  }

  if (reader.onLoginPage()) return reader.final({ error: 'login' });
  if (!location.pathname.startsWith('/cjcx/cjcx_cxDgXscj.html')) return reader.final({ openGrades: true });
  reader.afterVerification(() => {
    reader.post({ stage: 'reading' });
    readPage(1, []);
  });
}
