// A sample of a page's use of the client, compiled with tsc --noEmit against
// its declarations: a change of the declarations that breaks a page breaks this.
import { connect, CardServiceError, type CardRecord, type ConnectionState } from "cardreader-client";

const service = connect({ service: "http://127.0.0.1:8765", photo: "base64", askingAfter: 2000 });

const stop: () => void = service.on("card", (record: CardRecord, id: number) => {
    const name: string | null = record.name;
    const jpeg: string | undefined = record.photo?.jpeg_base64;
    console.log(id, name, jpeg?.length);
});
service.on("removed", (id: number) => console.log("removed", id));
service.on("state", (state: ConnectionState) => {
    if (state === "asking") console.log("answer the browser's question");
});

async function readOnce(): Promise<void> {
    try {
        const record = await service.read({ photo: "none", fingerprint: false });
        console.log(record.id_number, service.transport);
        const reader = await service.reader();
        console.log(reader.sam_id, reader.functions.SDT_ReadBaseFPMsg);
    } catch (error) {
        if (error instanceof CardServiceError) console.log(error.status, error.code, error.message);
    }
}

void readOnce();
stop();
service.close();
