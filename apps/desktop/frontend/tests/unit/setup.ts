// Every unit test file runs beside the whole suite on a busy machine, where a
// module loaded on first use (the math, the diagrams) can take seconds: the
// waits of Testing Library give it room. A wait that holds ends at once.
import { configure } from "@testing-library/react";

configure({ asyncUtilTimeout: 15000 });
