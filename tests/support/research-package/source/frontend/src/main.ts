import "./research.css";

// The study the service answers for the market overview.
export interface StudyItem {
  kind: string;
  id: string;
  version: number;
  title: string;
}

// Renders the study list of the research page into `root`.
export function render(root: HTMLElement, studies: StudyItem[]): void {
  root.replaceChildren();
  const heading = document.createElement("h1");
  heading.className = "research-title";
  heading.textContent = "研究工作台";
  root.append(heading);
  const list = document.createElement("ul");
  list.className = "research-studies";
  for (const study of studies) {
    const entry = document.createElement("li");
    entry.dataset.study = `${study.kind}/${study.id}/${study.version}`;
    entry.textContent = study.title;
    list.append(entry);
  }
  root.append(list);
}
