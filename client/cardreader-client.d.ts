// Types of cardreader-client.js: a web page's connection to `cardread --serve`.

export declare const DEFAULT_SERVICE: string;

export type ConnectionState = "connecting" | "open" | "asking" | "refused" | "unreachable";

export interface Photo {
    bmp: string;
    jpg: string;
    /** Only where the photo was asked for as base64. */
    jpeg_base64?: string;
}

export interface Fingerprints {
    count: number;
    base64: string;
}

type Text = string | null;

/** One card as `cardread` gives it; docs/record.schema.json is the full description. */
export interface CardRecord {
    kind: "resident" | "residence_permit" | "foreign_permanent";
    name: Text;
    sex: Text;
    nation: Text;
    birth: Text;
    address: Text;
    id_number: Text;
    authority: Text;
    validity: Text;
    birth_date: Text;
    valid_from: Text;
    valid_until: Text;
    pass_number: Text;
    issue_count: Text;
    english_name: Text;
    chinese_name: Text;
    nationality: Text;
    card_version: Text;
    authority_code: Text;
    /** No paths where the desk stores no photos: then only jpeg_base64. */
    photo: Photo | { jpeg_base64: string } | null;
    appended_address: string | null;
    fingerprints: Fingerprints | null;
    [key: string]: unknown;
}

/** The reader's identity, as GET /reader gives it. */
export interface ReaderInfo {
    /** The security module's ID, null where the library cannot give it. */
    sam_id: string | null;
    library: string;
    functions: { SDT_ReadBaseFPMsg: boolean; SDT_ReadNewAppMsg: boolean; SDT_GetSAMIDToStr: boolean };
    [key: string]: unknown;
}

export interface ConnectOptions {
    /** The service's address, "http://127.0.0.1:8765" unless given. */
    service?: string;
    /** Whether card events carry the photo as base64. */
    photo?: "none" | "base64";
    /** Milliseconds a connection or request may hang before the state says "asking". */
    askingAfter?: number;
    /** The reconnection's backoff, in milliseconds. */
    retry?: { min: number; max: number };
    WebSocket?: typeof WebSocket;
    EventSource?: typeof EventSource;
    fetch?: typeof fetch;
}

export interface ReadOptions {
    photo?: "none" | "base64";
    fingerprint?: boolean;
}

export declare class CardServiceError extends Error {
    constructor(status: number, code: number | null | undefined, message: string);
    /** The HTTP status of the answer; 0 where none came. */
    readonly status: number;
    /** The read's published exit status where a reader outcome is behind the error. */
    readonly code: number | null;
}

export interface CardService {
    readonly state: ConnectionState;
    readonly transport: "websocket" | "http" | null;
    on(name: "card", handler: (record: CardRecord, id: number) => void): () => void;
    on(name: "removed", handler: (id: number) => void): () => void;
    on(name: "state", handler: (state: ConnectionState) => void): () => void;
    off(name: "card" | "removed" | "state", handler: (...args: never[]) => void): void;
    read(options?: ReadOptions): Promise<CardRecord>;
    reader(): Promise<ReaderInfo>;
    close(): void;
}

export declare function connect(options?: ConnectOptions): CardService;
