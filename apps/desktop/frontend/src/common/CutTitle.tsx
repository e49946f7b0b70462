// A conversation's title on one line that its box may cut. A fork's title
// ends in " 副本1" (a fork of a fork in " 副本1 副本2"): that end is what tells
// it from its original, so the title is cut before it and the end stays whole.

const FORK_END = /( 副本\d+)+$/u;

export function CutTitle({ title }: { title: string }) {
  const end = FORK_END.exec(title);
  if (end === null || end.index === 0) return <span className="cut-title"><span className="cut-title-head">{title}</span></span>;
  return (
    <span className="cut-title">
      <span className="cut-title-head">{title.slice(0, end.index)}</span>
      <span className="cut-title-end">{end[0]}</span>
    </span>
  );
}
