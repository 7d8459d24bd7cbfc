// What a provider card's key field reports to the tab around it.
import { createContext } from "react";
import type { CheckAnswer } from "./services";

export interface KeyActionsValue {
  checked: (id: string, result: CheckAnswer) => void;
  forget: (id: string, field: string, name: string) => void;
}

export const KeyActions = createContext<KeyActionsValue>({ checked: () => {}, forget: () => {} });
