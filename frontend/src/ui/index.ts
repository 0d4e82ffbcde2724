// The page's design system: every view is built from these.
export { Badge, type BadgeTone } from "./Badge";
export { Button, IconButton, type ButtonProps, type ButtonVariant } from "./Button";
export { ButtonGroup } from "./ButtonGroup";
export { Card } from "./Card";
export { ConfirmDialog, type ConfirmDialogProps } from "./ConfirmDialog";
export { cx } from "./cx";
export { Dialog, type DialogProps } from "./Dialog";
export { EmptyState } from "./EmptyState";
export { ErrorNotice, useErrorSentence, type ErrorNoticeProps } from "./ErrorNotice";
export { ErrorText, Field, Input, Select, SwitchField, TextArea, type ControlProps } from "./Field";
export { List, ListRow } from "./ListRow";
export { RadioMenu } from "./Menu";
export { Page } from "./Page";
export { Segmented, type SegmentedChoice } from "./Segmented";
export { TabPanel, Tabs, type TabItem } from "./Tabs";
export { ToggleChip } from "./ToggleChip";
export { Tooltip, TooltipProvider } from "./Tooltip";
export { NARROW_SESSIONS, useMediaQuery } from "./useMediaQuery";
