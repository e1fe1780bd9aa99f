// A web page's connection to `cardread --serve`: the card events and reads
// over one WebSocket where the service offers one, else over the event stream
// and fetch, with the states a page must tell its clerk apart.

export const DEFAULT_SERVICE = "http://127.0.0.1:8765";

/** A read or reader request the service answered with an error, or one that never reached it. */
export class CardServiceError extends Error {
    constructor(status, code, message) {
        super(message);
        this.name = "CardServiceError";
        // 0 where no answer came: the connection was lost or never made.
        this.status = status;
        // The service's published exit status of the read, where a reader outcome is behind it.
        this.code = code ?? null;
    }
}

const STATES = new Set(["connecting", "open", "asking", "refused", "unreachable"]);

export function connect(options = {}) {
    return new CardService(options);
}

class CardService {
    #service;
    #wsUrl;
    #photo;
    #askingAfter;
    #retryMin;
    #retryMax;
    #retryDelay;
    #env;
    #handlers = new Map([["card", new Set()], ["removed", new Set()], ["state", new Set()]]);
    #state = null;
    #transport = null;   // "websocket" | "http" once open
    #socket = null;
    #events = null;
    #pending = new Map();   // request id → {resolve, reject}
    #waiting = [];          // requests made before a transport opened
    #nextRequest = 1;
    #retryTimer = null;
    #askingTimer = null;
    #closed = false;

    constructor({
        service = DEFAULT_SERVICE,
        photo = "none",
        askingAfter = 3000,
        retry = {min: 500, max: 15000},
        WebSocket = globalThis.WebSocket,
        EventSource = globalThis.EventSource,
        fetch = globalThis.fetch?.bind(globalThis),
    } = {}) {
        if (photo !== "none" && photo !== "base64") throw new TypeError(`photo must be "none" or "base64", not ${photo}`);
        this.#service = String(service).replace(/\/+$/, "");
        this.#wsUrl = this.#service.replace(/^http/, "ws") + "/ws";
        this.#photo = photo;
        this.#askingAfter = askingAfter;
        this.#retryMin = retry.min;
        this.#retryMax = retry.max;
        this.#retryDelay = retry.min;
        this.#env = {WebSocket, EventSource, fetch};
        this.#open();
    }

    /** One of "connecting", "open", "asking", "refused", "unreachable". */
    get state() {
        return this.#state;
    }

    /** "websocket" or "http" while open, else null. */
    get transport() {
        return this.#state === "open" ? this.#transport : null;
    }

    on(name, handler) {
        const handlers = this.#handlers.get(name);
        if (!handlers) throw new TypeError(`no event ${name}: "card", "removed" or "state"`);
        handlers.add(handler);
        return () => handlers.delete(handler);
    }

    off(name, handler) {
        this.#handlers.get(name)?.delete(handler);
    }

    /** Reads the card on the reader: the record, or a CardServiceError. */
    read({photo = "none", fingerprint = false} = {}) {
        if (photo !== "none" && photo !== "base64") return Promise.reject(new TypeError(`photo must be "none" or "base64"`));
        return this.#request({request: "card", photo, fingerprint: Boolean(fingerprint)});
    }

    /** The reader's identity (GET /reader). */
    reader() {
        return this.#request({request: "reader"});
    }

    /** Ends the connection for good; requests still waiting fail. */
    close() {
        this.#closed = true;
        clearTimeout(this.#retryTimer);
        clearTimeout(this.#askingTimer);
        this.#drop();
        this.#failAll(new CardServiceError(0, null, "the connection to the card service was closed"));
    }

    // -- the connection

    #open() {
        if (this.#closed) return;
        this.#transport = null;
        // A page told it is refused or unreachable keeps hearing that while the retries fail.
        if (this.#state !== "refused" && this.#state !== "unreachable") this.#setState("connecting");
        this.#armAsking();
        if (!this.#env.WebSocket) {
            this.#probe();
            return;
        }
        let socket;
        try {
            socket = new this.#env.WebSocket(this.#photo === "base64" ? this.#wsUrl + "?photo=base64" : this.#wsUrl);
        } catch {
            this.#probe();
            return;
        }
        this.#socket = socket;
        let opened = false;
        socket.onopen = () => {
            opened = true;
            this.#transport = "websocket";
            this.#opened();
        };
        socket.onmessage = (message) => this.#message(message.data);
        socket.onclose = () => {
            if (this.#socket !== socket) return;
            this.#socket = null;
            this.#failPending(new CardServiceError(0, null, "the connection to the card service was lost"));
            // A handshake that never opened: the service may be older (no WebSocket), may refuse
            // this page, or may not be there; only the plain HTTP requests can tell which.
            if (opened) this.#retry(); else this.#probe();
        };
    }

    // Tells an HTTP-only service, a refusal and nothing listening apart.
    async #probe() {
        const fetch = this.#env.fetch;
        let answer = null;
        try {
            answer = await fetch(this.#service + "/health", {cache: "no-store"});
        } catch {
            // A refused page's answer has no CORS header, so the page cannot read it.
        }
        if (this.#closed) return;
        if (answer) {
            const health = answer.ok ? await answer.json().catch(() => null) : null;
            if (this.#closed) return;
            if (health?.status === "ok") {
                this.#openEventStream();
                return;
            }
            // Something else answers there (a 421 for a name that is not the service's, a web server).
            this.#setState("unreachable");
        } else {
            try {
                // An opaque no-cors answer still shows that the service answered.
                await fetch(this.#service + "/health", {mode: "no-cors", cache: "no-store"});
                if (this.#closed) return;
                this.#setState("refused");
            } catch {
                if (this.#closed) return;
                // Nothing listens, or the clerk chose Block at the browser's prompt.
                this.#setState("unreachable");
            }
        }
        this.#failWaiting();
        this.#retry();
    }

    #openEventStream() {
        this.#transport = "http";
        if (this.#env.EventSource) {
            const events = new this.#env.EventSource(this.#service + (this.#photo === "base64" ? "/events?photo=base64" : "/events"));
            this.#events = events;
            events.addEventListener("card", (event) => this.#emit("card", JSON.parse(event.data), Number(event.lastEventId)));
            events.addEventListener("removed", (event) => this.#emit("removed", Number(event.lastEventId)));
            events.onerror = () => {
                if (this.#events !== events || events.readyState !== this.#env.EventSource.CLOSED) return;
                this.#events = null;
                this.#retry();
            };
        }
        this.#opened();
    }

    #opened() {
        clearTimeout(this.#askingTimer);
        this.#retryDelay = this.#retryMin;
        this.#setState("open");
        const waiting = this.#waiting;
        this.#waiting = [];
        for (const request of waiting) this.#send(request);
    }

    #retry() {
        this.#drop();
        if (this.#closed) return;
        if (this.#state === "open" || this.#state === "asking") this.#setState("connecting");
        const delay = this.#retryDelay;
        this.#retryDelay = Math.min(this.#retryDelay * 2, this.#retryMax);
        clearTimeout(this.#retryTimer);
        this.#retryTimer = setTimeout(() => this.#open(), delay);
    }

    #drop() {
        const socket = this.#socket;
        this.#socket = null;
        if (socket) {
            socket.onopen = socket.onmessage = socket.onclose = null;
            try { socket.close(); } catch { /* already closed */ }
        }
        this.#events?.close();
        this.#events = null;
    }

    // A connection or request that neither succeeds nor fails for this long is
    // most likely held by the browser while it asks the clerk.
    #armAsking() {
        clearTimeout(this.#askingTimer);
        this.#askingTimer = setTimeout(() => {
            if (this.#state === "connecting" || (this.#state === "open" && this.#pending.size > 0)) this.#setState("asking");
        }, this.#askingAfter);
    }

    // -- requests

    #request(fields) {
        return new Promise((resolve, reject) => {
            const request = {fields, resolve, reject};
            if (this.#closed) reject(new CardServiceError(0, null, "the connection to the card service was closed"));
            else if (this.#state === "open") this.#send(request);
            else if (this.#state === "refused" || this.#state === "unreachable") reject(this.#stateError());
            else this.#waiting.push(request);
        });
    }

    #send(request) {
        if (this.#transport === "websocket" && this.#socket) {
            const id = this.#nextRequest++;
            this.#pending.set(id, request);
            this.#socket.send(JSON.stringify({...request.fields, id}));
            this.#armAsking();
        } else {
            this.#fetch(request);
        }
    }

    async #fetch({fields, resolve, reject}) {
        const query = [];
        if (fields.photo === "base64") query.push("photo=base64");
        if (fields.fingerprint) query.push("fingerprint=base64");
        const path = fields.request === "card" ? "/card" : "/reader";
        const url = this.#service + path + (query.length ? "?" + query.join("&") : "");
        const asking = setTimeout(() => this.#setState("asking"), this.#askingAfter);
        try {
            const answer = await this.#env.fetch(url, {cache: "no-store"});
            const body = await answer.json();
            if (answer.ok) resolve(body);
            else reject(new CardServiceError(answer.status, body.code, body.error));
            if (this.#state === "asking") this.#setState("open");
        } catch (error) {
            reject(new CardServiceError(0, null, `the card service did not answer: ${error}`));
            this.#retry();
        } finally {
            clearTimeout(asking);
        }
    }

    #message(data) {
        if (typeof data !== "string") return;
        let message;
        try {
            message = JSON.parse(data);
        } catch {
            return;
        }
        if (message === null || typeof message !== "object") return;
        if (message.event === "card") this.#emit("card", message.record, message.id);
        else if (message.event === "removed") this.#emit("removed", message.id);
        else if ("answer" in message) {
            const request = this.#pending.get(message.answer);
            if (!request) return;
            this.#pending.delete(message.answer);
            if (message.status === 200) request.resolve(message.record);
            else request.reject(new CardServiceError(message.status, message.code, message.error));
            if (this.#state === "asking" && this.#pending.size === 0) this.#setState("open");
        }
    }

    #failPending(error) {
        const pending = [...this.#pending.values()];
        this.#pending.clear();
        for (const request of pending) request.reject(error);
    }

    #stateError() {
        return this.#state === "refused"
            ? new CardServiceError(403, null, "the card service refused this page: is its origin given to --allow-origin?")
            : new CardServiceError(0, null, "the card service is not reachable");
    }

    #failWaiting() {
        const waiting = this.#waiting;
        this.#waiting = [];
        const error = this.#stateError();
        for (const request of waiting) request.reject(error);
    }

    #failAll(error) {
        this.#failPending(error);
        const waiting = this.#waiting;
        this.#waiting = [];
        for (const request of waiting) request.reject(error);
    }

    // -- events

    #setState(state) {
        if (!STATES.has(state) || this.#state === state) return;
        this.#state = state;
        this.#emit("state", state);
    }

    #emit(name, ...args) {
        if (this.#closed && name !== "state") return;
        for (const handler of [...this.#handlers.get(name)]) {
            try {
                handler(...args);
            } catch (error) {
                // One page handler's fault must not stop the others, nor the connection.
                setTimeout(() => { throw error; });
            }
        }
    }
}
