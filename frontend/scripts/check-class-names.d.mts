export interface ClassUse {
  name: string;
  line: number;
  prefix: boolean;
}
export function definedClasses(css: string): Set<string>;
export function usedClasses(source: string, fileName?: string): ClassUse[];
export function missingClasses(
  sources: Record<string, string>,
  sheets: Record<string, string>,
): Array<{ file: string; line: number; name: string; prefix: boolean }>;
