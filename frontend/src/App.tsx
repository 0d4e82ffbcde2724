import { useEffect, useState } from "react";
import { call } from "./bridge";

interface VersionInfo {
  version: string;
  platform?: string;
}

export function App() {
  const [info, setInfo] = useState<VersionInfo | null>(null);
  const [error, setError] = useState<string>("");

  useEffect(() => {
    let live = true;
    call<VersionInfo>("GetAppVersion")
      .then((v) => {
        if (live) setInfo(v);
      })
      .catch((e: Error) => {
        console.error("GetAppVersion failed:", e);
        if (live) setError(e.message);
      });
    return () => {
      live = false;
    };
  }, []);

  return (
    <main style={{ fontFamily: "system-ui, sans-serif", padding: "2rem", height: "100%", boxSizing: "border-box", background: "#fff", color: "#222" }}>
      <h1 style={{ margin: 0, fontSize: "1.6rem" }}>Veltrix</h1>
      {info && (
        <p data-testid="app-version" style={{ fontSize: "1.2rem" }}>
          {info.version}
          {" · "}
          {info.platform || "Desktop"}
        </p>
      )}
      {error && (
        <p data-testid="app-error" style={{ color: "#b00020" }}>
          {error}
        </p>
      )}
    </main>
  );
}
