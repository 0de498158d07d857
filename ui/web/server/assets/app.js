// The web interface's pages: each page asks the installer through
// /command/<name> (form fields in, an XML answer out) and builds its content
// from the answer with text nodes and attributes only. The web texts come
// with the page (the hidden #texts block) and are copied from there.
'use strict';

(function () {
    const page = document.body.dataset.page;

    // ---------------------------------------------------------------- the session's key

    // After the login the tab's address holds a one-use code in its
    // fragment: the tab trades it for the key by a POST, so no address and
    // no history of the browser holds the key. The key is kept in the tab's
    // session storage (which browsers keep per scheme, host and port); no
    // cookie and no page holds it. A tab opened from a page of the
    // interface asks its opener for it; a tab opened by a page of another
    // site uses no key it did not get itself (a browser may copy the
    // opener's session storage into the tab it opens).
    const keyName = 'qv-session-key';
    const keyForm = /^[0-9a-f]{32}$/;
    const handed = /^#code=([0-9a-f]{32})$/.exec(location.hash);
    if (handed) history.replaceState(null, '', location.pathname + location.search);
    if (window.opener && !sameOriginOpener()) {
        sessionStorage.removeItem(keyName);
        window.opener = null;
    }

    // Whether the opener is a page of this origin (one that is gone, or of
    // another site, is not).
    function sameOriginOpener() {
        try {
            return !window.opener.closed && window.opener.location.origin === location.origin;
        } catch (e) {
            return false;
        }
    }

    // Trades the login's code for the session's key.
    async function keyFromCode() {
        if (!handed) return;
        try {
            const response = await fetch('/session', {method: 'POST', credentials: 'same-origin',
                body: new URLSearchParams({code: handed[1]})});
            const key = (await response.text()).trim();
            if (response.ok && keyForm.test(key)) sessionStorage.setItem(keyName, key);
        } catch (e) {
            // No key: the login page follows.
        }
    }

    function sessionKey() {
        return sessionStorage.getItem(keyName) || '';
    }

    function forgetKey() {
        sessionStorage.removeItem(keyName);
    }

    // The page's ticket, which its requests carry: the installer takes a
    // cancel of this page for this page's requests alone, never for
    // another tab's. A page that a cancel left hands its ticket on to the
    // page it goes to in the same tab, whose first look takes a cancel that
    // no start took.
    const ticketName = 'qv-page-ticket';
    const pageTicket = sessionStorage.getItem(ticketName) ||
        Array.from(crypto.getRandomValues(new Uint8Array(16)), (b) => b.toString(16).padStart(2, '0')).join('');
    sessionStorage.removeItem(ticketName);

    // A request of the session: its key goes along in the header, and the
    // page's ticket.
    function send(address, options) {
        const headers = Object.assign({}, options.headers, {'X-Session-Token': sessionKey(), 'X-Page-Ticket': pageTicket});
        return fetch(address, Object.assign({credentials: 'same-origin'}, options, {headers: headers}));
    }

    // A tab of this origin that this one opened gets the key when it asks.
    window.addEventListener('message', (event) => {
        if (event.origin !== location.origin || !event.source || event.data !== 'qv-session-key?') return;
        if (sessionKey()) event.source.postMessage({sessionKey: sessionKey()}, location.origin);
    });

    // Asks the opener for the key when this tab has none.
    function keyFromOpener() {
        return new Promise((resolve) => {
            if (sessionKey() || !window.opener) return resolve();
            const taken = (event) => {
                if (event.origin !== location.origin || event.source !== window.opener || !event.data ||
                    !keyForm.test(event.data.sessionKey)) return;
                sessionStorage.setItem(keyName, event.data.sessionKey);
                done();
            };
            const done = () => {
                window.removeEventListener('message', taken);
                resolve();
            };
            window.addEventListener('message', taken);
            setTimeout(done, 2000);
            try {
                window.opener.postMessage('qv-session-key?', location.origin);
            } catch (e) {
                done();
            }
        });
    }

    // The running system, named to a session only; false when the session
    // is gone (the login page follows).
    async function systemNamed() {
        let response;
        try {
            response = await send('/system', {method: 'GET'});
        } catch (e) {
            // The page's own requests tell what went wrong.
            return true;
        }
        if (response.status === 403) {
            forgetKey();
            location.assign('/');
            return false;
        }
        const lines = (await response.text()).split('\n');
        document.body.dataset.freebsd = lines[0] === 'yes' ? 'yes' : 'no';
        document.body.dataset.os = (lines[1] || '').trim();
        return true;
    }

    // ---------------------------------------------------------------- helpers

    function byId(id) {
        return document.getElementById(id);
    }

    // An element with attributes and children (nodes, or strings that become
    // text nodes).
    function el(tag, attributes, ...children) {
        const e = document.createElement(tag);
        for (const name in attributes || {}) {
            const value = attributes[name];
            if (value === null || value === undefined || value === false) continue;
            e.setAttribute(name, value === true ? '' : String(value));
        }
        for (const child of children) {
            if (child === null || child === undefined) continue;
            e.appendChild(typeof child === 'string' ? document.createTextNode(child) : child);
        }
        return e;
    }

    // The web text of a key as the page holds it (markup included).
    function text(key) {
        const fragment = document.createDocumentFragment();
        const holder = document.querySelector('#texts [data-text="' + key + '"]');
        if (holder) for (const node of holder.childNodes) fragment.appendChild(node.cloneNode(true));
        return fragment;
    }

    function clear(node) {
        while (node.firstChild) node.removeChild(node.firstChild);
    }

    // Only links to web pages: any other scheme ("javascript:", "data:") is
    // refused.
    function webLink(address) {
        if (!address) return null;
        try {
            const url = new URL(address, location.href);
            if (url.protocol === 'http:' || url.protocol === 'https:') return url.href;
        } catch (e) {
            // not an address
        }
        return null;
    }

    function children(node, name) {
        return node ? Array.from(node.children).filter((c) => c.nodeName === name) : [];
    }

    function child(node, name) {
        return children(node, name)[0] || null;
    }

    function attr(node, name) {
        return node && node.hasAttribute(name) ? node.getAttribute(name) : '';
    }

    // The text of an HTML fragment made by the installer (its own text with
    // the characters written as references), read without running anything:
    // a parsed document has no window, so nothing in it loads or runs.
    function htmlToText(html) {
        const parsed = new DOMParser().parseFromString('<pre>' + html + '</pre>', 'text/html');
        return parsed.body.textContent.replace(/\u00a0/g, ' ');
    }

    // A string literal of the installer's (double quotes, backslash escapes).
    function unquote(literal) {
        let body = literal;
        if (body.length >= 2 && body[0] === '"' && body[body.length - 1] === '"') body = body.slice(1, -1);
        return body.replace(/\\(.)/g, (m, c) => (c === 'n' ? '\n' : c));
    }

    function showError(content) {
        const box = byId('errorbox');
        if (!box) return;
        clear(box);
        box.appendChild(typeof content === 'string' ? document.createTextNode(content) : content);
        box.hidden = false;
        box.scrollIntoView({block: 'nearest'});
    }

    function hideError() {
        const box = byId('errorbox');
        if (box) {
            clear(box);
            box.hidden = true;
        }
    }

    // The pages of the installer's page ids.
    const pageOfId = {
        releases: '/summary.html',
        components: '/select_components.html',
        update_components: '/update_components.html',
        add_components: '/add_components.html',
        params: '/cp.html',
        installation: '/install_progress.html',
    };

    function goToPage(id) {
        const target = pageOfId[id] || '/';
        if (target === location.pathname) return false;
        location.assign(target);
        return true;
    }

    // The wait notice, shown while the installer works on a command of the
    // page (or, on the progress page, while the job runs).
    let working = 0;
    // Set where the page shows the installer's work its own way.
    let quiet = false;
    function waitNotice() {
        let notice = byId('busy');
        if (!notice) {
            const content = byId('content');
            if (!content) return null;
            notice = el('p', {id: 'busy', class: 'wait', role: 'status'}, text('web_wait_note'));
            content.insertBefore(notice, content.firstChild);
        }
        return notice;
    }

    function busy(change) {
        working += change;
        // The progress page's look at the job's wait owns the notice.
        if (jobWatched) return;
        const notice = waitNotice();
        if (notice) notice.hidden = quiet || working <= 0;
    }

    // While a command waits for its answer, the page asks the web server
    // what the installer waits for (answered at once, also while the
    // installer is busy with the command): another package tool, named with
    // its process as soon as the installer waits for it, with a button that
    // stops waiting for it; the update source, named only while a request
    // to it has been pending for a few seconds; the package manager's work
    // on what the source sent, in its own words; anything else keeps the
    // plain wait notice.
    const waitLookMs = 500;
    const sourceWaitMs = 4000;
    let asking = 0;
    let waitTimer = null;
    let jobWatched = false;
    function awaitingAnswer(change) {
        asking += change;
        if (asking > 0 && waitTimer === null && !jobWatched) {
            waitTimer = setTimeout(lookAtWait, waitLookMs);
        } else if (asking <= 0 && waitTimer !== null) {
            clearTimeout(waitTimer);
            waitTimer = null;
            showWait(['nothing']);
        }
    }

    async function waitingNow() {
        try {
            const response = await send('/waiting', {method: 'GET'});
            if (response.ok) return (await response.text()).split('\n');
        } catch (e) {
            // The command's own answer tells what went wrong.
        }
        return ['nothing'];
    }

    async function lookAtWait() {
        const lines = await waitingNow();
        // The command was answered meanwhile.
        if (waitTimer === null) return;
        showWait(lines);
        waitTimer = setTimeout(lookAtWait, waitLookMs);
    }

    function showWait(lines) {
        const notice = byId('busy');
        if (!notice) return;
        let kind = lines[0];
        // A request the source answers at once is no wait for the source.
        if (kind === 'source' && !(Number(lines[2]) >= sourceWaitMs)) kind = 'nothing';
        if (kind === 'tool' && lines.length > 2) {
            const pid = lines[2];
            if (notice.dataset.wait === 'tool' && notice.dataset.pid === pid) return;
            clear(notice);
            notice.appendChild(document.createTextNode(lines[1] + ' '));
            const stop = el('button', {type: 'button', id: 'stop-waiting'}, text('web_stop_waiting'));
            stop.addEventListener('click', () => {
                stop.disabled = true;
                send('/waiting/stop', {method: 'POST', body: new URLSearchParams({pid: pid})}).catch(() => {});
            });
            notice.appendChild(stop);
            notice.dataset.wait = 'tool';
            notice.dataset.pid = pid;
        } else if ((kind === 'source' || kind === 'work') && lines.length > 1) {
            notice.textContent = lines[1];
            notice.dataset.wait = kind;
            delete notice.dataset.pid;
        } else if (notice.dataset.wait) {
            clear(notice);
            notice.appendChild(text('web_wait_note'));
            delete notice.dataset.wait;
            delete notice.dataset.pid;
        }
    }

    // While the job runs, the progress page asks the same itself (its
    // commands are answered at once): the source, once a request of the
    // job to it (apt-get's download of the packages) has been pending for
    // the same few seconds, is named in the notice until it answers; the
    // page looks as before otherwise. `running` says whether the job still
    // runs.
    async function watchJobSource(running) {
        const notice = waitNotice();
        if (!notice) return;
        jobWatched = true;
        try {
            while (running()) {
                const lines = await waitingNow();
                if (!running()) break;
                // The job's waits for a tool, and its work, are the rows' to
                // show.
                showWait(lines[0] === 'source' ? lines : ['nothing']);
                notice.hidden = notice.dataset.wait !== 'source';
                await new Promise((resolve) => setTimeout(resolve, waitLookMs));
            }
        } finally {
            jobWatched = false;
            showWait(['nothing']);
            notice.hidden = quiet || working <= 0;
        }
    }

    // The operator leaves a page while a request of its own is pending
    // ("Cancel installation" confirmed, the installer's exit, Back, a
    // reload, the tab closed): the web server hears of it before the page
    // goes, so that no installation starts for a page the operator left,
    // and the wait that holds the request stops. The progress page's
    // requests are no start but for its "Run the last steps": a running
    // job is its cancel's to stop. Told once.
    let cancelSent = false;
    function cancelPending(leaving) {
        if (cancelSent || asking <= 0 || (page === 'install_progress' && !stepsAsked)) return Promise.resolve();
        cancelSent = true;
        return send('/waiting/cancel', {method: 'POST', body: new URLSearchParams(), keepalive: leaving === true})
            .catch(() => {});
    }
    window.addEventListener('pagehide', () => {
        cancelPending(true);
    });

    function cancelLeaves() {
        const link = byId('cancel');
        if (!link || page === 'install_progress') return;
        link.addEventListener('click', (event) => {
            // Its confirmation refused.
            if (event.defaultPrevented || asking <= 0) return;
            event.preventDefault();
            const target = link.href;
            cancelPending().then(() => {
                sessionStorage.setItem(ticketName, pageTicket);
                location.assign(target);
            });
        });
    }

    // The page shows what it is for (its data, or the failure that stopped
    // it): marked for whoever watches the page.
    function ready() {
        document.body.dataset.ready = 'yes';
    }

    // Thrown where the page has been left or the answer has been shown as a
    // failure: nothing more to do.
    class Stop extends Error {}

    // A self-upgrade under way, as the installer's answers have said: while
    // it lasts, a request that finds no installer is tried again once the
    // new one answers. It is over once the summary's list is answered
    // otherwise.
    const restartKey = 'qv-self-upgrade';

    function noteRestart(name, status) {
        if (status === 'prepare_self_upgrade' || status === 'start_self_upgrade')
            sessionStorage.setItem(restartKey, 'yes');
        else if (name === 'get_releases_list')
            sessionStorage.removeItem(restartKey);
    }

    function restartUnderway() {
        return sessionStorage.getItem(restartKey) === 'yes';
    }

    // The installer is being replaced: the summary says so on its
    // self-upgrade screen, any page waits, and the page is loaded again
    // (its requests sent again) once a web server answers.
    let awaiting = false;
    function awaitNewInstaller() {
        if (awaiting) return;
        awaiting = true;
        hideError();
        if (byId('selfupgrade')) {
            showSelfUpgrade(true);
        } else {
            quiet = false;
            busy(1);
        }
        setTimeout(reloadWhenAnswered, 1000);
    }

    // Sends one command with its fields (a list of [name, value]); returns
    // {status, root}. A command `aside` (a product's icon) is no work the
    // page waits for: the wait notice neither shows nor stays for it. Answers that are not the installer's, a lost login, a
    // page change and the self-upgrade states end the call with Stop.
    async function command(name, fields, aside) {
        const body = new URLSearchParams();
        for (const [key, value] of fields || []) body.append(key, value);
        const waitedFor = (change) => {
            if (aside) return;
            busy(change);
            awaitingAnswer(change);
        };
        waitedFor(1);
        let response;
        try {
            response = await send('/command/' + name, {method: 'POST', body: body});
        } catch (e) {
            waitedFor(-1);
            if (restartUnderway()) awaitNewInstaller();
            else if (serviceGone || await serviceEnded()) showServiceStopped();
            else showError(String(e.message || e));
            throw new Stop();
        }
        if (response.status === 502 && restartUnderway()) {
            // The web server is still there, the installer behind it is
            // being replaced.
            waitedFor(-1);
            awaitNewInstaller();
            throw new Stop();
        }
        if (response.status === 502 && (serviceGone || await serviceEnded())) {
            // The installer ended, and its server with it.
            waitedFor(-1);
            showServiceStopped();
            throw new Stop();
        }
        if (!aside) awaitingAnswer(-1);
        if (response.status === 403) {
            // The session is gone: on to the login page.
            forgetKey();
            location.assign('/');
            throw new Stop();
        }
        const answer = await response.text().finally(() => {
            if (!aside) busy(-1);
        });
        if (!response.ok) {
            showError(answer);
            throw new Stop();
        }
        const documentElement = new DOMParser().parseFromString(answer, 'application/xml').documentElement;
        if (!documentElement || documentElement.getElementsByTagName('parsererror').length ||
            documentElement.nodeName === 'parsererror') {
            showError(text('web_err_pl_responce_no_root'));
            throw new Stop();
        }
        if (documentElement.nodeName !== 'velocamp') {
            showError(text('web_err_pl_responce_wrong_root'));
            throw new Stop();
        }
        if (!documentElement.hasAttribute('status')) {
            showError(text('web_err_pl_responce_no_status'));
            throw new Stop();
        }
        const status = documentElement.getAttribute('status');
        noteRestart(name, status);
        if (status === 'bad_page') {
            const id = attr(child(documentElement, 'page'), 'id');
            if (!goToPage(id)) showError(name + ': ' + id);
            throw new Stop();
        }
        if ((status === 'prepare_self_upgrade' || status === 'start_self_upgrade') && page !== 'summary') {
            location.assign('/summary.html');
            throw new Stop();
        }
        return {status: status, root: documentElement};
    }

    // Shows or hides the page's source warning. A page that shows what it
    // is for already still works once the source answers again (its form,
    // the end of a job): the warning says only that the source did not
    // answer; a page that could show nothing of the source says so. A
    // source that was refused (its signed index withheld or not trusted)
    // is told as refused instead: reconnecting does not mend that.
    function sourceWarning(shown, refused) {
        const refusal = byId('source-refused');
        if (refusal) refusal.hidden = !refused;
        const warning = byId('server-warning');
        if (!warning) return;
        warning.hidden = !shown || !!refused;
        const working = document.body.dataset.ready === 'yes';
        byId('server-warning-all').hidden = working;
        byId('server-warning-lost').hidden = !working;
    }

    // Shows an error answer; returns whether the answer was one. A source
    // that failed to give a file brings the page's source warning, with
    // "Try reconnecting"; any other answer takes it away.
    function failed(answer) {
        const source = answer.status === 'error' ? attr(answer.root, 'source') : '';
        sourceWarning(source === 'failed', source === 'refused');
        if (answer.status !== 'error') return false;
        showError(attr(answer.root, 'error_message'));
        return true;
    }

    async function goToCurrentPage() {
        const answer = await command('get_current_page');
        if (!goToPage(attr(child(answer.root, 'page'), 'id'))) location.reload();
    }

    function run(body) {
        body().catch((e) => {
            if (!(e instanceof Stop)) showError(String(e && e.message ? e.message : e));
        });
    }

    // Submits a form through `action` once at a time.
    function onSubmit(form, action) {
        let busy = false;
        form.addEventListener('submit', (event) => {
            event.preventDefault();
            if (busy) return;
            busy = true;
            hideError();
            action()
                .catch((e) => {
                    if (!(e instanceof Stop)) showError(String(e && e.message ? e.message : e));
                })
                .finally(() => {
                    busy = false;
                });
        });
    }

    // ---------------------------------------------------------------- login

    // The language chosen on the login page is asked for once the login
    // has been taken, from the first page that follows.
    const languageKey = 'qv-language';

    // The form comes hidden: it is shown only once no login's code is being
    // traded and the tab holds no key, so a login that is taking effect
    // never shows it.
    async function loginPage() {
        // Logged in already: on to the installer's page.
        if (sessionKey()) return goToCurrentPage();
        const form = byId('login');
        if (!form) return;
        form.hidden = false;
        form.addEventListener('submit', () => {
            const language = byId('login-language').value;
            if (language) sessionStorage.setItem(languageKey, language);
            byId('wait').hidden = false;
        });
    }

    async function takeLoginLanguage() {
        const language = sessionStorage.getItem(languageKey);
        if (!language) return false;
        sessionStorage.removeItem(languageKey);
        if (language === document.body.dataset.locale) return false;
        const answer = await command('set_locale', [['locale', language]]);
        if (answer.status !== 'ok') return false;
        location.reload();
        return true;
    }

    // ---------------------------------------------------------------- summary

    async function productIcon(id, cell) {
        const answer = await command('get_product_icon', [['prod_id', id], ['enabled', 'true']], true).catch(() => null);
        if (!answer || answer.status !== 'ok') return;
        const data = child(answer.root, 'data');
        if (!data) return;
        const encoded = data.textContent.replace(/[^A-Za-z0-9+/=]/g, '');
        if (encoded) cell.appendChild(el('img', {class: 'icon', alt: '', src: 'data:image/png;base64,' + encoded}));
    }

    function showSelfUpgrade(restarting) {
        for (const other of ['summary', 'server-warning', 'source-refused', 'no-releases']) byId(other).hidden = true;
        byId('selfupgrade').hidden = false;
        byId('selfupgrade-prepare').hidden = restarting;
        byId('selfupgrade-ready').hidden = !restarting;
    }

    function selfUpgradeScreen(restarting) {
        showSelfUpgrade(restarting);
        setTimeout(reloadWhenAnswered, 5000);
    }

    // The installer restarts itself with its web server: the page is loaded
    // again once a server answers, never into the browser's page for a
    // server that is not there.
    function reloadWhenAnswered() {
        fetch(location.href, {cache: 'no-store', credentials: 'same-origin'})
            .then(() => location.reload(), () => setTimeout(reloadWhenAnswered, 1000));
    }

    // "%s" of a web text replaced by a value, as text.
    function formatted(key, value) {
        const fragment = text(key);
        const walker = document.createTreeWalker(fragment, NodeFilter.SHOW_TEXT);
        const nodes = [];
        while (walker.nextNode()) nodes.push(walker.currentNode);
        for (const node of nodes) {
            const at = node.data.indexOf('%s');
            if (at < 0) continue;
            const rest = node.splitText(at);
            rest.data = rest.data.slice(2);
            node.parentNode.insertBefore(document.createTextNode(value), rest);
            break;
        }
        return fragment;
    }

    // The warning of a source that failed: "Try reconnecting" forgets what
    // the installer read from the source and asks it again; the summary and
    // the product page ask again at once, a later page (whose choices were
    // made of what was forgotten) leads to the summary. A blank stands on
    // each side of the text between the two links, except before one that
    // begins with a mark (", or"): no blank before a comma.
    function offerReconnect() {
        const reconnect = byId('reconnect');
        if (!reconnect) return;
        reconnect.addEventListener('click', (event) => {
            event.preventDefault();
            run(async () => {
                await command('clear');
                if (page === 'summary' || page === 'iup') location.reload();
                else location.assign('/summary.html');
            });
        });
        const between = reconnect.nextSibling;
        if (between && between.nodeType === Node.TEXT_NODE && /^\s+[,;:.\u3001\uff0c]/.test(between.data))
            between.data = between.data.replace(/^\s+/, '');
    }

    function showSourceWarning(answer) {
        failed(answer);
        if (attr(answer.root, 'source') !== 'refused') sourceWarning(true, false);
    }

    // Says, above the list, that the list's source is not authenticated
    // when the answer marks it so.
    function sourceTrust(root) {
        const box = byId('unauthenticated-source');
        const mark = child(root, 'unauthenticated_source');
        clear(box);
        if (mark) box.appendChild(formatted('web_source_unauthenticated', attr(mark, 'url')));
        box.hidden = !mark;
    }

    // Runs the last steps of the installations that were stopped once
    // their packages were in place: the same installation again, which
    // finds the packages installed and runs only those steps. `list` is
    // the releases list that marks them; without it (the end of the job)
    // the list is asked for, which also lets the finished job go.
    // The link that asked shows it taken while its requests are pending,
    // and a second click is not taken; the wait notice shows at once (the
    // progress page's end among them), with the tool the installer waits
    // for and "Stop waiting".
    let stepsAsked = false;
    async function finishSteps(list, link) {
        if (stepsAsked) return;
        stepsAsked = true;
        quiet = false;
        // At the end of a job the notice stands under the link.
        const notice = waitNotice();
        if (notice && page === 'install_progress') link.parentNode.insertAdjacentElement('afterend', notice);
        link.setAttribute('aria-disabled', 'true');
        link.classList.add('off');
        try {
            await finishStepsOf(list);
        } finally {
            stepsAsked = false;
            link.removeAttribute('aria-disabled');
            link.classList.remove('off');
        }
    }

    async function finishStepsOf(list) {
        if (!list) {
            const answer = await command('get_releases_list');
            if (failed(answer)) return;
            list = answer.root;
        }
        const fields = [];
        for (const product of children(child(list, 'products'), 'product')) {
            const release = attr(product, 'unfinished');
            if (release) fields.push(['id', attr(product, 'id')], ['release_id', release], ['installation_type', '']);
        }
        if (!fields.length) {
            location.assign('/summary.html');
            return;
        }
        hideError();
        const chosen = await command('product_selection', fields);
        if (failed(chosen)) return;
        await goToCurrentPage();
    }

    // The words that an installation is not finished, with dpkg's remedy.
    function notFinished(remedy) {
        return el('div', {class: 'not-finished warning'}, text('web_install_not_finished'), ' ',
            el('span', {class: 'remedy'}, remedy));
    }

    async function summaryPage() {
        const answer = await command('get_releases_list');
        if (answer.status === 'prepare_self_upgrade') return selfUpgradeScreen(false);
        if (answer.status === 'start_self_upgrade') return selfUpgradeScreen(true);
        if (answer.status === 'error') return showSourceWarning(answer);
        sourceTrust(answer.root);
        // The operator's cancel stopped an installation before it started.
        byId('start-cancelled').hidden = !child(answer.root, 'start_cancelled');
        // No installation may start while dpkg must first finish packages
        // that no product's row names.
        const blocked = child(answer.root, 'not_finished');
        byId('not-finished').replaceChildren(...(blocked ? [notFinished(blocked.textContent)] : []));
        byId('not-finished').hidden = !blocked;
        const products = child(answer.root, 'products');
        const body = document.querySelector('#products tbody');
        let installable = false, addable = false, updatable = false, listed = 0;
        for (const product of children(products, 'product')) {
            const releases = children(child(product, 'releases'), 'release');
            listed += releases.length;
            const id = attr(product, 'id');
            const iconCell = el('td', {class: 'icon'});
            const state = el('td', {});
            const installed = attr(product, 'current_version');
            const unfinished = attr(product, 'unfinished');
            if (installed && unfinished) {
                // Stopped once its packages were in place: not shown as a
                // finished installation, and its last steps are offered.
                const finishing = el('a', {href: '#', class: 'finish-steps'}, text('web_finish_installation'));
                finishing.addEventListener('click', (event) => {
                    event.preventDefault();
                    run(() => finishSteps(answer.root, finishing));
                });
                state.appendChild(el('div', {class: 'upgrade'}, 'v. ' + installed));
                state.appendChild(el('div', {class: 'unfinished warning'}, text('web_install_steps_not_run'), ' ',
                    finishing));
            } else if (installed && attr(product, 'not_finished')) {
                // A package script failed: not finished until dpkg has
                // finished its packages, as the remedy says.
                state.appendChild(el('div', {class: 'upgrade'}, 'v. ' + installed));
                state.appendChild(notFinished(attr(product, 'not_finished')));
            } else if (installed) {
                state.appendChild(el('div', {class: 'up2date'}, 'v. ' + installed));
            } else {
                state.appendChild(el('div', {class: 'install'}, text('web_product_not_installed')));
                // Its main package's script failed: the packages dpkg must
                // finish first, and the remedy, all the same.
                if (attr(product, 'not_finished')) state.appendChild(notFinished(attr(product, 'not_finished')));
            }
            const newer = releases.filter((r) => ['install', 'upgrade'].includes(attr(r, 'action')));
            if (newer.length) {
                installable = true;
                const line = el('div', {class: 'upgrade'}, text('web_product_upgrade_avail'));
                for (const release of newer) {
                    line.appendChild(document.createTextNode(' v. ' + attr(release, 'version')));
                    const details = webLink(attr(release, 'details_url'));
                    if (details) {
                        line.appendChild(document.createTextNode(' '));
                        line.appendChild(el('a', {href: details, target: '_blank', rel: 'noopener noreferrer'},
                            text('web_prodversion_details')));
                    }
                }
                state.appendChild(line);
            }
            if (releases.some((r) => attr(r, 'action') === 'update')) {
                updatable = true;
                state.appendChild(el('div', {class: 'upgrade'}, text('web_product_update_avail')));
            }
            if (releases.some((r) => Number(attr(r, 'num_of_not_installed_components') || 0) > 0)) addable = true;
            const site = webLink(attr(child(product, 'product_site'), 'src'));
            const name = el('td', {}, el('b', {}, attr(product, 'name')));
            if (site) {
                name.appendChild(el('br'));
                name.appendChild(el('a', {href: site, target: '_blank', rel: 'noopener noreferrer'},
                    text('web_product_details')));
            }
            body.appendChild(el('tr', {'data-product': id}, iconCell, name, state));
            if (id) productIcon(id, iconCell);
        }
        for (const [name, on] of [['iup', installable], ['add', addable], ['update', updatable]]) {
            byId('action-' + name).hidden = !on;
            byId('action-' + name + '-off').hidden = on;
        }
        if (!listed) {
            const warning = byId('no-releases');
            warning.appendChild(formatted('web_releases_no_avail', document.body.dataset.os));
            warning.hidden = false;
        }
        byId('summary').hidden = false;
    }

    // ---------------------------------------------------------------- preferences

    async function preferencesPage() {
        const form = byId('preferences');
        const type = byId('source-type');
        const proxyUse = byId('proxy-use');
        const authUse = byId('proxy-auth-use');
        const freebsd = document.body.dataset.freebsd === 'yes';
        byId('section-ports').hidden = !freebsd;
        function refresh() {
            byId('row-mirror').hidden = type.value !== 'mirror';
            byId('row-local').hidden = type.value !== 'local';
            byId('row-proxy').hidden = !proxyUse.checked;
            byId('row-auth').hidden = !proxyUse.checked;
            byId('row-credentials').hidden = !(proxyUse.checked && authUse.checked);
        }
        for (const input of [type, proxyUse, authUse]) input.addEventListener('change', refresh);

        const answer = await command('get_preferences');
        if (failed(answer)) return;
        const preferences = child(answer.root, 'preferences');
        const source = child(preferences, 'source');
        type.value = attr(source, 'type') || 'torvi';
        byId('mirror-src').value = attr(child(source, 'mirror'), 'src');
        byId('source-path').value = attr(child(source, 'source'), 'path');
        byId('target-path').value = attr(child(source, 'target'), 'path');
        const proxy = child(preferences, 'proxy');
        proxyUse.checked = attr(proxy, 'use') === 'true';
        byId('proxy-host').value = attr(proxy, 'host');
        byId('proxy-port').value = attr(proxy, 'port');
        const auth = child(proxy, 'auth');
        authUse.checked = !!auth;
        byId('proxy-user').value = attr(auth, 'user');
        byId('proxy-password').value = attr(auth, 'password');
        const locale = byId('locale');
        const current = document.body.dataset.locale;
        if (current && Array.from(locale.options).some((o) => o.value === current)) locale.value = current;
        const startLocale = locale.value;
        refresh();
        form.hidden = false;

        onSubmit(form, async () => {
            for (const old of form.querySelectorAll('.field-error')) old.remove();
            for (const old of form.querySelectorAll('input.bad')) old.classList.remove('bad');
            const fields = [
                ['source_type', type.value], ['mirror_src', byId('mirror-src').value],
                ['source_path', byId('source-path').value], ['target_path', byId('target-path').value],
                ['proxy_use', proxyUse.checked ? 'true' : 'false'], ['proxy_host', byId('proxy-host').value],
                ['proxy_port', byId('proxy-port').value || '0'],
                ['proxy_auth_use', authUse.checked ? 'true' : 'false'], ['proxy_user', byId('proxy-user').value],
                ['proxy_password', byId('proxy-password').value],
            ];
            if (freebsd) {
                const ports = form.querySelector('input[name="ports_use"]:checked');
                fields.push(['ports_use', ports ? ports.value : 'system'], ['ports_tarball', byId('ports-tarball').value],
                    ['cvsup_use', byId('cvsup-use').checked ? 'true' : 'false'], ['cvsup_from', byId('cvsup-from').value],
                    ['master_site_override', byId('master-sites').value], ['ports_target', byId('ports-target').value]);
            }
            const saved = await command('set_preferences', fields);
            if (failed(saved)) return;
            if (saved.status === 'bad_values') {
                showError(text('web_bad_fields_values'));
                const returned = child(saved.root, 'preferences');
                for (const [section, box] of [['source', 'section-source'], ['proxy', 'section-source'],
                    ['ports', 'section-ports']]) {
                    for (const problem of children(child(returned, section), 'error')) {
                        // A refusal that names its field marks the field.
                        const field = attr(problem, 'field') ? byId(section + '-' + attr(problem, 'field')) : null;
                        if (field) {
                            field.classList.add('bad');
                            field.parentNode.appendChild(el('span', {class: 'field-error'}, ' ' + problem.textContent));
                        } else {
                            byId(box).appendChild(el('p', {class: 'field-error'}, problem.textContent));
                        }
                    }
                }
                return;
            }
            if (locale.value !== startLocale) {
                const changed = await command('set_locale', [['locale', locale.value]]);
                if (failed(changed)) return;
            }
            location.assign('/summary.html');
        });
    }

    // ---------------------------------------------------------------- product selection

    function releaseRow(product, releases) {
        const id = attr(product, 'id');
        const selected = releases.find((r) => attr(r, 'selected') === 'true');
        const pick = el('input', {type: 'checkbox', name: 'product', value: id, checked: !!selected,
            id: 'product-' + id});
        const version = el('select', {name: 'release_id', 'data-product': id});
        for (const release of releases) {
            version.appendChild(el('option', {value: attr(release, 'id'), selected: release === selected},
                attr(release, 'name') + ' (v. ' + attr(release, 'version') + ')'));
        }
        const types = el('select', {name: 'installation_type', 'data-product': id});
        const customize = el('input', {type: 'checkbox', name: 'customize', 'data-product': id});
        function fillTypes() {
            const release = releases.find((r) => attr(r, 'id') === version.value) || releases[0];
            const before = types.value;
            clear(types);
            for (const type of children(child(release, 'installation_types'), 'type')) {
                const name = attr(type, 'name');
                types.appendChild(el('option', {value: name, title: attr(type, 'description')},
                    name + ' - ' + attr(type, 'description')));
            }
            if (before && Array.from(types.options).some((o) => o.value === before)) types.value = before;
        }
        version.addEventListener('change', fillTypes);
        fillTypes();
        const installed = attr(product, 'current_version');
        const details = el('td', {});
        if (installed) details.appendChild(el('div', {}, text('web_installed_version'), ' ' + installed));
        details.appendChild(el('div', {}, installed ? text('web_upgrade_to') : null, ' ', version));
        details.appendChild(el('div', {}, text('web_installation_type'), ' ', types));
        details.appendChild(el('div', {}, el('label', {}, customize, ' ', text('web_preview_components'))));
        return el('tr', {'data-product': id},
            el('td', {}, pick, ' ', el('label', {for: 'product-' + id}, attr(product, 'name'))), details);
    }

    function showReleases(root) {
        const body = document.querySelector('#products tbody');
        // The operator's types and previews stay over a new list.
        const before = {};
        for (const row of body.querySelectorAll('tr[data-product]')) {
            before[row.dataset.product] = {
                type: row.querySelector('select[name="installation_type"]').value,
                customize: row.querySelector('input[name="customize"]').checked,
            };
        }
        clear(body);
        const products = children(child(root, 'products'), 'product');
        let offered = 0;
        for (const product of products) {
            const releases = children(child(product, 'releases'), 'release')
                .filter((r) => ['install', 'upgrade'].includes(attr(r, 'action')));
            if (!releases.length) continue;
            offered += 1;
            const row = releaseRow(product, releases);
            const kept = before[attr(product, 'id')];
            if (kept) {
                const types = row.querySelector('select[name="installation_type"]');
                if (Array.from(types.options).some((o) => o.value === kept.type)) types.value = kept.type;
                row.querySelector('input[name="customize"]').checked = kept.customize;
            }
            body.appendChild(row);
        }
        byId('all-installed').hidden = !(products.length && !offered);
    }

    function showBestWith(info) {
        const box = byId('bestwith');
        clear(box);
        box.appendChild(el('p', {}, text('web_bestwith_intro')));
        const list = el('ul');
        for (const product of children(info, 'product')) {
            for (const better of children(product, 'bestwith')) {
                list.appendChild(el('li', {}, attr(product, 'description') + ' v.' + attr(product, 'version'),
                    text('web_works_better'), attr(better, 'description') + ' v.' + attr(better, 'version') + '.',
                    el('br'), text('web_instead_of'), attr(better, 'description') + ' v.' + attr(better, 'instead_of')));
            }
        }
        box.appendChild(list);
        box.appendChild(el('p', {}, text('web_bestwith_outtro')));
        box.hidden = false;
    }

    async function iupPage() {
        const form = byId('products-form');
        const answer = await command('get_releases_list');
        if (answer.status === 'error') {
            // As on the summary, with the way back to it: the page has no
            // products to offer.
            showSourceWarning(answer);
            byId('back-to-summary').hidden = false;
            return;
        }
        showReleases(answer.root);
        sourceTrust(answer.root);
        form.hidden = false;
        onSubmit(form, async () => {
            const fields = [];
            for (const row of form.querySelectorAll('#products tr[data-product]')) {
                if (!row.querySelector('input[name="product"]').checked) continue;
                fields.push(['id', row.dataset.product],
                    ['release_id', row.querySelector('select[name="release_id"]').value],
                    ['installation_type', row.querySelector('select[name="installation_type"]').value],
                    ['customize', row.querySelector('input[name="customize"]').checked ? 'true' : 'false']);
            }
            const chosen = await command('product_selection', fields);
            if (failed(chosen)) return;
            byId('bestwith').hidden = true;
            byId('plain-warning').hidden = true;
            if (chosen.status === 'warning') {
                if (child(chosen.root, 'products')) showReleases(chosen.root);
                const bestWith = child(chosen.root, 'bestwith_info');
                if (bestWith) showBestWith(bestWith);
                const warning = child(chosen.root, 'warning');
                if (warning) {
                    const box = byId('plain-warning');
                    clear(box);
                    box.appendChild(document.createTextNode(warning.textContent));
                    box.hidden = false;
                }
                return;
            }
            await goToCurrentPage();
        });
    }

    // ---------------------------------------------------------------- components

    // The component tree of the answer, as check boxes and radio buttons.
    // With `installedChecked` the installed components start checked (the
    // page that adds components to an installed product).
    function showTree(root, installedChecked) {
        const tree = byId('tree');
        clear(tree);
        const counters = [];
        for (const product of children(child(root, 'products'), 'product')) {
            const id = attr(product, 'id');
            const box = el('div', {class: 'product', 'data-product': id});
            const selectAll = el('a', {href: '#', class: 'select-all'}, text('web_components_all_select'));
            const selectNone = el('a', {href: '#', class: 'select-none'}, text('web_components_all_deselect'));
            const onlyNew = el('input', {type: 'checkbox', class: 'only-new'});
            box.appendChild(el('h3', {}, attr(product, 'name')));
            box.appendChild(el('p', {}, selectAll, ' | ', selectNone, ' ',
                el('label', {}, onlyNew, ' ', text('web_show_only_installed'))));
            let radios = 0;
            function component(node, radioName) {
                const action = attr(node, 'action');
                const input = el('input', {
                    type: radioName ? 'radio' : 'checkbox', name: radioName || null, value: attr(node, 'id'),
                    'data-component': attr(node, 'id'),
                    checked: attr(node, 'selected') === 'true' || (installedChecked && action === 'up2date'),
                    disabled: attr(node, 'required') === 'true',
                });
                const label = el('label', {class: action === 'error' ? 'status-error' : action},
                    input, ' ', child(node, 'description') ? child(node, 'description').textContent : attr(node, 'id'));
                if (radioName && action === 'up2date') label.appendChild(el('span', {}, ' ', text('web_component_asterisk')));
                const version = attr(node, 'serverversion');
                return el('div', {class: 'component', 'data-action': action}, label,
                    version ? el('span', {class: 'note'}, ' v. ' + version) : null);
            }
            function fill(container, node) {
                for (const item of node.children) {
                    if (item.nodeName === 'component') {
                        container.appendChild(component(item, null));
                    } else if (item.nodeName === 'group' || item.nodeName === 'alternative_components') {
                        const counter = el('span', {class: 'counter'});
                        const group = el('div', {class: 'group'},
                            el('div', {}, el('b', {}, attr(item, 'description') || attr(item, 'name')), ' ', counter));
                        if (item.nodeName === 'group') {
                            fill(group, item);
                        } else {
                            radios += 1;
                            const name = 'radio-' + id + '-' + radios;
                            for (const member of children(item, 'component')) group.appendChild(component(member, name));
                        }
                        container.appendChild(group);
                        counters.push([group, counter]);
                    }
                }
            }
            fill(box, child(product, 'components'));
            function setAll(on) {
                for (const input of box.querySelectorAll('input[type="checkbox"][data-component]'))
                    if (!input.disabled) input.checked = on;
                updateCounters();
            }
            selectAll.addEventListener('click', (event) => { event.preventDefault(); setAll(true); });
            selectNone.addEventListener('click', (event) => { event.preventDefault(); setAll(false); });
            onlyNew.addEventListener('change', () => {
                for (const row of box.querySelectorAll('.component'))
                    row.hidden = onlyNew.checked && row.dataset.action !== 'install';
            });
            tree.appendChild(box);
        }
        // "(" count1 selected count2 total count3 ")"
        function updateCounters() {
            for (const [group, counter] of counters) {
                const inputs = group.querySelectorAll('input[data-component]');
                const on = Array.from(inputs).filter((i) => i.checked).length;
                clear(counter);
                counter.append('(', text('web_compcount1'), String(on), text('web_compcount2'), String(inputs.length),
                    text('web_compcount3'), ')');
            }
        }
        tree.addEventListener('change', updateCounters);
        updateCounters();
    }

    function showDependencies(info) {
        const box = byId('dependencies');
        clear(box);
        box.appendChild(el('p', {}, text('web_components_deps_intro1'), el('br'), text('web_components_deps_intro2')));
        const list = el('ul');
        for (const component of children(info, 'component')) {
            const needs = children(component, 'requires').map((r) => attr(r, 'description')).join(', ');
            list.appendChild(el('li', {}, text('web_compdep_for'), attr(component, 'description') + ': ' + needs));
        }
        box.appendChild(list);
        box.appendChild(el('p', {}, text('web_components_deps_outtro')));
        box.hidden = false;
    }

    // Leaves in the tree only the components that have an update, and the
    // groups and products that still hold one; returns whether any is left.
    function keepUpdates() {
        const tree = byId('tree');
        for (const row of tree.querySelectorAll('.component')) if (row.dataset.action !== 'upgrade') row.remove();
        for (const group of Array.from(tree.querySelectorAll('.group')).reverse())
            if (!group.querySelector('.component')) group.remove();
        for (const product of tree.querySelectorAll('.product'))
            if (!product.querySelector('.component')) product.remove();
        tree.dispatchEvent(new Event('change'));
        return tree.querySelector('.component') !== null;
    }

    // Whether a component that is not installed yet is checked: adding
    // components with none of them is refused before any job, as the
    // console refuses it.
    function newComponentChecked() {
        return Array.from(byId('tree').querySelectorAll('.component'))
            .some((row) => row.dataset.action !== 'up2date' && row.querySelector('input[data-component]:checked'));
    }

    async function componentsPage() {
        const form = byId('components-form');
        let answer;
        if (page === 'update_components') {
            answer = await command('get_components_for_update');
        } else if (page === 'add_components') {
            // The installed releases, each with its whole component list.
            const releases = await command('get_releases_list');
            if (failed(releases)) return;
            const fields = [];
            for (const product of children(child(releases.root, 'products'), 'product')) {
                for (const release of children(child(product, 'releases'), 'release')) {
                    if (!release.hasAttribute('num_of_not_installed_components')) continue;
                    fields.push(['id', attr(product, 'id')], ['release_id', attr(release, 'id')],
                        ['installation_type', 'Custom'], ['customize', 'true']);
                }
            }
            const chosen = await command('product_selection', fields);
            if (failed(chosen)) return;
            answer = await command('get_components_list');
        } else {
            answer = await command('get_components_list');
        }
        if (failed(answer)) return;
        showTree(answer.root, page === 'add_components');
        if (page === 'update_components' && !keepUpdates()) {
            byId('no-updates').hidden = false;
            byId('updates-intro').hidden = true;
            byId('continue').hidden = true;
        }
        form.hidden = false;
        onSubmit(form, async () => {
            if (page === 'add_components' && !newComponentChecked()) {
                showError(text('components_atleast_one'));
                return;
            }
            const fields = [];
            for (const box of byId('tree').querySelectorAll('.product')) {
                fields.push(['id', box.dataset.product]);
                for (const input of box.querySelectorAll('input[data-component]'))
                    if (input.checked) fields.push(['component', input.dataset.component]);
            }
            const chosen = await command('component_selection', fields);
            if (failed(chosen)) return;
            if (chosen.status === 'warning') {
                if (child(chosen.root, 'products')) showTree(chosen.root);
                const info = child(chosen.root, 'dependencies_info');
                if (info) showDependencies(info);
                return;
            }
            await goToCurrentPage();
        });
    }

    // ---------------------------------------------------------------- settings

    function settingField(setting) {
        const id = attr(setting, 'id');
        const type = attr(setting, 'type');
        const value = attr(setting, 'value');
        const bad = !!child(setting, 'error');
        const name = child(setting, 'name') ? child(setting, 'name').textContent : id;
        const box = el('div', {class: 'setting' + (bad ? ' bad' : ''), 'data-setting': id});
        let input = null;
        if (type === 'static-text') {
            box.appendChild(el('div', {}, name));
        } else if (type === 'boolean') {
            input = el('input', {type: 'checkbox', checked: value === 'true' || value === 'yes'});
            box.appendChild(el('label', {}, input, ' ', name));
        } else if (type === 'enum') {
            input = el('select', {});
            for (const choice of children(setting, 'choice')) {
                input.appendChild(el('option', {value: attr(choice, 'id'), selected: attr(choice, 'id') === value},
                    child(choice, 'name') ? child(choice, 'name').textContent : attr(choice, 'id')));
            }
            box.appendChild(el('label', {}, name, ' ', input));
        } else {
            input = el('input', {type: type === 'password' ? 'password' : 'text', size: 40, 'data-type': type});
            input.value = type === 'password' ? '' : value;
            box.appendChild(el('label', {}, name, ' ', input));
        }
        if (input) {
            input.classList.add('setting-input');
            input.dataset.id = id;
            input.dataset.kind = type;
        }
        const description = child(setting, 'description');
        if (description && description.textContent)
            box.appendChild(el('div', {class: 'description'}, description.textContent));
        if (bad) box.appendChild(el('div', {class: 'field-error'}, child(setting, 'error').textContent));
        // Sub-settings: of a boolean, and of each choice of an enumeration.
        for (const settings of children(setting, 'settings')) fillSettings(box, settings);
        for (const choice of children(setting, 'choice'))
            for (const settings of children(choice, 'settings')) fillSettings(box, settings);
        return box;
    }

    function fillSettings(container, settings) {
        for (const item of settings.children) {
            if (item.nodeName === 'setting') {
                container.appendChild(settingField(item));
            } else if (item.nodeName === 'group') {
                const description = child(item, 'description');
                const group = el('fieldset', {}, el('legend', {}, description ? description.textContent : ''));
                fillSettings(group, item);
                container.appendChild(group);
            }
        }
    }

    // Whether every product of the settings answer has its name.
    function showSettings(root) {
        const holder = byId('settings');
        clear(holder);
        for (const product of children(child(root, 'products'), 'product')) {
            if (!attr(product, 'name')) return false;
            const box = el('div', {class: 'product', 'data-product': attr(product, 'id')},
                el('h3', {}, attr(product, 'name')));
            for (const component of children(child(product, 'components'), 'component')) {
                const description = child(component, 'description');
                const part = el('fieldset', {}, el('legend', {}, description ? description.textContent : attr(component, 'id')));
                for (const settings of children(component, 'settings')) fillSettings(part, settings);
                box.appendChild(part);
            }
            for (const settings of children(product, 'settings')) fillSettings(box, settings);
            holder.appendChild(box);
        }
        return true;
    }

    async function settingsPage() {
        const form = byId('settings-form');
        const answer = await command('get_components_settings');
        if (failed(answer)) return;
        if (!showSettings(answer.root)) return location.assign('/internal_error.html');
        form.hidden = false;
        onSubmit(form, async () => {
            const fields = [];
            for (const box of byId('settings').querySelectorAll('.product')) {
                fields.push(['id', box.dataset.product]);
                for (const input of box.querySelectorAll('.setting-input')) {
                    const value = input.dataset.kind === 'boolean' ? (input.checked ? 'true' : 'false') : input.value;
                    fields.push(['setting', input.dataset.id], ['value', value]);
                }
            }
            const taken = await command('set_component_params', fields);
            if (failed(taken)) return;
            if (taken.status === 'bad_values') {
                if (!showSettings(taken.root)) return location.assign('/internal_error.html');
                byId('bad-values').hidden = false;
                return;
            }
            await goToCurrentPage();
        });
    }

    // ---------------------------------------------------------------- progress

    // A product whose installed release is upgraded, or whose installed
    // components are updated, reads as an upgrade on the progress page.
    function changesInstalled(action) {
        return action === 'upgrade' || action === 'update';
    }

    async function progressPage() {
        const body = document.querySelector('#products tbody');
        const console = byId('console');
        let ended = false;
        const statusKey = {waiting: 'web_progress_waiting', started: 'web_inprogress', in_progress: 'web_inprogress'};
        function showRows(root) {
            clear(body);
            let succeeded = true, any = false;
            for (const product of children(child(root, 'products'), 'product')) {
                any = true;
                const progress = child(product, 'progress');
                let status = attr(progress, 'status');
                // A job that runs only the last steps an earlier run left
                // finishes that installation, from their start to their
                // end: no upgrade, and no wait while they run.
                const upgrade = !stepsRun && changesInstalled(attr(product, 'action'));
                if (stepsRun && status === 'waiting') status = 'in_progress';
                const percentage = Math.max(0, Math.min(100, Number(attr(progress, 'percentage')) || 0));
                let state;
                if (status === 'completed') {
                    state = el('span', {class: 'completed', 'data-status': status},
                        text(upgrade ? 'web_progress_upgraded' : 'web_progress_installed'));
                } else if (status === 'failed') {
                    state = el('span', {class: 'failed', 'data-status': status}, text('process_failed'));
                } else if (percentage > 0) {
                    state = el('span', {'data-status': status}, text(statusKey[status] || 'web_inprogress'), ' ',
                        el('progress', {max: 100, value: percentage}), ' ' + percentage + '%');
                } else {
                    // Nothing of the packages counted yet (the dependency
                    // check, the package manager's preparations): a bar that
                    // shows the work going on, without a figure.
                    state = el('span', {'data-status': status}, text(statusKey[status] || 'web_inprogress'), ' ',
                        el('progress', {max: 100}));
                }
                if (status !== 'completed') succeeded = false;
                body.appendChild(el('tr', {'data-product': attr(product, 'id')},
                    el('td', {}, attr(product, 'name'), ' ',
                        text(upgrade ? 'web_progress_upgrade' : 'web_progress_install'), ' v. ' + attr(product, 'version')),
                    el('td', {}, state)));
            }
            // A row may read failed while the job still runs (a patch that
            // failed before the next step): the job's end is its own mark.
            const jobEnded = child(root, 'job_ended') !== null;
            return {ended: jobEnded, succeeded: jobEnded && any && succeeded};
        }
        // Why the job failed, as the installer's answer at its end says.
        let reason = '', sourceFailed = false;
        function takeReason(root) {
            const failure = child(root, 'failure');
            if (failure && failure.textContent.trim()) {
                reason = failure.textContent.trim();
                sourceFailed = attr(failure, 'source') === 'failed';
            }
        }
        // The cancel was taken: the link goes, and the page says what
        // happens until the job has ended.
        let stopping = false;
        function showStopping() {
            if (stopping || ended) return;
            stopping = true;
            const link = byId('cancel');
            link.onclick = null;
            link.removeAttribute('href');
            link.setAttribute('aria-disabled', 'true');
            link.classList.add('off');
            byId('stopping').hidden = false;
        }
        function takeStopping(root) {
            if (child(root, 'stopping')) showStopping();
        }
        // The job was stopped once its packages were in place.
        let stepsNotRun = false;
        // The job runs (or ran) only the last steps an earlier run had left.
        let stepsRun = false;
        function takeStepsNotRun(root) {
            if (child(root, 'steps_not_run')) stepsNotRun = true;
            if (child(root, 'steps_run') || child(root, 'steps_running')) stepsRun = true;
        }
        async function finish(succeeded) {
            ended = true;
            // What the page said while the job ran is over.
            hideError();
            byId('cancel-row').hidden = true;
            byId('stopping').hidden = true;
            byId('success').hidden = !succeeded || stepsRun;
            byId('steps-run').hidden = !succeeded || !stepsRun;
            const steps = byId('steps-not-run');
            steps.hidden = succeeded || !stepsNotRun;
            if (succeeded) reason = '';
            if (reason && stopping && stepsNotRun) {
                // The operator's cancel came once the packages were in
                // place: one box says that the job stopped and what is
                // left to do.
                steps.insertBefore(document.createTextNode(reason + ' '), steps.firstChild);
            } else if (reason) {
                const box = byId('failure');
                // The products' rows say that the job failed: after the
                // operator's cancel, or where the source's warning stands
                // beside it, the box only says why, once.
                if (!stopping && !sourceFailed) box.appendChild(el('b', {}, text('process_failed'), ': '));
                box.appendChild(document.createTextNode(reason));
                box.hidden = false;
            }
            const log = await command('get_log', [['size', '1048576']]);
            if (!failed(log)) byId('log').textContent = child(log.root, 'log') ? child(log.root, 'log').textContent : '';
            // The source failed the job: "Try reconnecting" reads it anew
            // and leads to the summary.
            if (reason && sourceFailed) sourceWarning(true);
            byId('operations').hidden = true;
            byId('finished').hidden = false;
            document.body.dataset.state = succeeded ? 'completed' : 'failed';
        }
        byId('cancel').addEventListener('click', (event) => {
            if (event.defaultPrevented) return;
            event.preventDefault();
            if (stopping || ended) return;
            // Said at once: the job may take minutes to stop.
            showStopping();
            run(async () => {
                const answer = await command('cancel');
                failed(answer);
            });
        });
        byId('finish-steps').addEventListener('click', (event) => {
            event.preventDefault();
            run(() => finishSteps(null, byId('finish-steps')));
        });
        const first = await command('get_progress');
        if (failed(first)) return;
        const consoleNode = child(first.root, 'console');
        if (consoleNode) console.textContent = htmlToText(consoleNode.textContent);
        takeReason(first.root);
        takeStopping(first.root);
        takeStepsNotRun(first.root);
        let state = showRows(first.root);
        byId('progress').hidden = false;
        // The rows and their bars show the work from here on.
        quiet = true;
        ready();
        let jobRuns = !state.ended;
        const watching = watchJobSource(() => jobRuns);
        try {
            while (!state.ended) {
                await new Promise((resolve) => setTimeout(resolve, 1000));
                const delta = await command('get_progress_delta');
                if (failed(delta)) continue;
                const more = child(delta.root, 'console');
                if (more && more.textContent) console.appendChild(document.createTextNode(htmlToText(unquote(more.textContent))));
                takeReason(delta.root);
                takeStopping(delta.root);
                takeStepsNotRun(delta.root);
                state = showRows(delta.root);
            }
        } finally {
            jobRuns = false;
        }
        // The notice is the end page's again (its "Run the last steps").
        await watching;
        if (!ended) await finish(state.succeeded);
    }

    // ---------------------------------------------------------------- exit

    // Ends the installer and its web server, once the operator confirms.
    // The installer answers only when it cannot end now (a job runs); when
    // it ends, its server goes with it and the request finds nobody.
    function exitText(key) {
        const holder = document.querySelector('#exit-texts [data-text="' + key + '"]');
        return holder ? holder.textContent : '';
    }

    async function exitInstaller() {
        if (!confirm(exitText('web_exit_confirm'))) return;
        hideError();
        await cancelPending();
        let response = null, answer = '';
        try {
            response = await send('/command/exit', {method: 'POST', body: new URLSearchParams()});
            answer = await response.text();
        } catch (e) {
            // The installer has ended and its server with it.
        }
        if (response && response.status === 403) {
            // The session is gone: the server shows the login page here.
            location.reload();
            return;
        }
        const root = response && response.ok ? new DOMParser().parseFromString(answer, 'application/xml').documentElement : null;
        if (root && root.nodeName === 'velocamp' && root.getAttribute('status') === 'error') {
            showError(attr(root, 'error_message'));
            return;
        }
        sessionStorage.removeItem(restartKey);
        nothingAnswers('exited', 'web_exit_done');
    }

    // The installer and its server are gone: the page says `key` alone
    // (an element `id`), and nothing answers the interface's links any
    // more: the tabs and the footer's links (with the bar between them) go.
    function nothingAnswers(id, key) {
        const content = byId('content');
        if (!content) return;
        clear(content);
        content.appendChild(el('p', {id: id, class: 'notice'}, exitText(key)));
        for (const tabs of document.querySelectorAll('#header .tabs')) tabs.remove();
        const exitLink = byId('exit-installer');
        if (exitLink && exitLink.previousSibling && exitLink.previousSibling.nodeType === Node.TEXT_NODE)
            exitLink.previousSibling.remove();
        for (const link of [byId('logout'), exitLink]) if (link) link.remove();
        const texts = byId('exit-texts');
        if (texts && texts.nextSibling && texts.nextSibling.nodeName === 'BR') texts.nextSibling.remove();
    }

    // Whether the installer's service has ended: its server takes no
    // connection. A server whose installer has just ended goes with it:
    // one that still answers is asked again, a second apart, a few times.
    async function serviceEnded() {
        for (let look = 0; look < 5; ++look) {
            if (look > 0) await new Promise((resolve) => setTimeout(resolve, 1000));
            try {
                await send('/waiting', {method: 'GET', cache: 'no-store'});
            } catch (e) {
                return true;
            }
        }
        return false;
    }

    // The service has ended under the page: it says so and how to start it
    // again, and asks nothing more (every request would fail).
    let serviceGone = false;
    function showServiceStopped() {
        serviceGone = true;
        busy(-working);
        nothingAnswers('service-stopped', 'service_stopped');
        document.body.dataset.service = 'stopped';
    }

    // ---------------------------------------------------------------- start

    const pages = {
        login: loginPage,
        summary: summaryPage,
        preferences: preferencesPage,
        iup: iupPage,
        select_components: componentsPage,
        update_components: componentsPage,
        add_components: componentsPage,
        cp: settingsPage,
        install_progress: progressPage,
    };
    const logout = byId('logout');
    if (logout) {
        logout.addEventListener('click', (event) => {
            event.preventDefault();
            const leave = () => {
                forgetKey();
                location.assign('/');
            };
            send('/logout', {method: 'POST'}).then(leave, leave);
        });
    }
    const exitLink = byId('exit-installer');
    if (exitLink) exitLink.addEventListener('click', (event) => {
        event.preventDefault();
        run(() => exitInstaller());
    });
    if (pages[page]) {
        run(async () => {
            await keyFromCode();
            await keyFromOpener();
            // Its key checked once: a reload later keeps it whatever the
            // opener shows by then.
            window.opener = null;
            if (page !== 'login' && !sessionKey()) {
                location.assign('/');
                return;
            }
            if (page !== 'login' && !(await systemNamed())) return;
            if (page !== 'login' && (await takeLoginLanguage())) return;
            offerReconnect();
            cancelLeaves();
            try {
                await pages[page]();
            } finally {
                ready();
            }
        });
    } else {
        ready();
    }
})();
