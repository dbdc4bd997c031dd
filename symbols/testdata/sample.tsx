import { render } from "react-dom";

export const API_URL = "https://example.test";
let counter = 0;
const retries = 3, delay = 100;

export interface Props {
  title: string;
}

enum Color { Red, Green }

export class Widget<T> {
  private items: T[] = [];

  constructor(private name: string) {
    this.init();
  }

  render(props: Props) {
    const onClick = () => this.handle(props.title);
    return <button onClick={onClick}>{props.title}</button>;
  }

  handle(title: string): void {
    console.log(title);
  }
}

export function* ids() {
  yield next();
}

function main() {
  const w = new Widget<string>("w");
  [1, 2].forEach((n) => track(n));
}

main();
