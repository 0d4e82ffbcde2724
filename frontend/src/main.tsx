import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { I18nProvider } from "./i18n/I18n";
import { readStartupProblem, StartupProblemView } from "./views/StartupProblem";
import "./ui/ui.css";
import "./styles.css";

const root = document.getElementById("app");
// A home folder the program cannot write: only what is wrong is shown.
const problem = readStartupProblem(document);
if (root) {
  createRoot(root).render(
    <StrictMode>
      {problem ? (
        <I18nProvider>
          <StartupProblemView problem={problem} />
        </I18nProvider>
      ) : (
        <App />
      )}
    </StrictMode>,
  );
}
