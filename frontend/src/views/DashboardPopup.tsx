// A campaign pop-up message from the service: a notice, or a reward with its
// card and reward pool.
import { useState } from "react";
import { api } from "../api";
import { useI18n } from "../i18n/I18n";
import { errorText, useToast } from "../toast";
import { useErrorSentence } from "../ui";
import { Markdown } from "../chat/Markdown";
import { copyText } from "./DashboardShared";
import { Badge, Button, ButtonGroup, Card, Dialog } from "../ui";
import { TIERS_AT_FIRST, drawnTheme, popupText, type PopupMessage } from "./popupMessage";

interface Props {
  message: PopupMessage;
  // Removes the message from the screen after the acknowledgement.
  onDone: () => void;
}

export function PopupDialog({ message, onDone }: Props) {
  const { t } = useI18n();
  const notify = useToast();
  const sentence = useErrorSentence();
  const [allTiers, setAllTiers] = useState(false);
  const reward = message.type === "reward_reveal";
  const card = message.reward_card;
  const pool = card?.reward_pool ?? [];
  const tiers = allTiers ? pool : pool.slice(0, TIERS_AT_FIRST);

  const acknowledge = (action: "dismiss" | "read") => {
    onDone();
    api.acknowledgeUserPopupMessage(message.id, action).catch((e: unknown) => console.error("AcknowledgeUserPopupMessage failed:", errorText(e)));
  };

  const openPromo = () => {
    api.openExternalURL(message.actions.promo_url).catch((e: unknown) => notify("error", sentence(e)));
  };
  const copyPromo = () => {
    copyText(message.actions.promo_url).then(
      () => notify("success", t("dashboard.copied")),
      (e: unknown) => notify("error", sentence(e)),
    );
  };

  return (
    <Dialog
      open
      onClose={() => acknowledge("dismiss")}
      size="md"
      className={`popup popup-${drawnTheme(message.theme)}`}
      testId="popup-dialog"
      closeTestId="popup-close"
      data={{ "data-popup-id": message.id }}
      eyebrow={<span data-testid="popup-eyebrow">{popupText(message.eyebrow, reward ? "campaignReward" : "notice", t)}</span>}
      title={<span data-testid="popup-title">{popupText(message.title, reward ? "benefitReady" : "notice", t)}</span>}
      footer={
        <ButtonGroup align="end">
          {message.actions.promo_url && (
            <>
              <Button data-testid="popup-promo-copy" onClick={copyPromo}>
                {popupText(message.actions.promo_copy_text, "copyCampaignLink", t)}
              </Button>
              <Button data-testid="popup-promo-open" onClick={openPromo}>
                {popupText(message.actions.promo_button_text, reward ? "viewNow" : "openCampaign", t)}
              </Button>
            </>
          )}
          <Button variant="primary" data-testid="popup-confirm" onClick={() => acknowledge("read")}>
            {popupText(message.confirm_text, "gotIt", t)}
          </Button>
        </ButtonGroup>
      }
    >
      {message.body && (
        // The service's own text, written in Markdown.
        <div className="popup-body" data-testid="popup-body" data-user-content="">
          <Markdown text={message.body} userContent />
        </div>
      )}
      {reward && card && (
        <Card tone="subtle" className="popup-reward" data-testid="popup-reward">
          <div className="popup-amount" data-testid="popup-reward-amount">
            ${card.amount.toFixed(2)}
          </div>
          {card.benefit_name && <div className="strong">{card.benefit_name}</div>}
          <div className="muted small" data-testid="popup-reward-validity">
            {card.valid_days > 0 ? t("dashboard.popup.validDays", { days: card.valid_days }) : t("dashboard.popup.noExpiry")}
            {card.runtime_label && ` · ${card.runtime_label}`}
          </div>
          {pool.length > 0 && (
            <div className="popup-pool" data-testid="popup-pool">
              {tiers.map((tier, i) => (
                <div key={`${tier.tag}-${i}`} className={tier.is_hit ? "popup-tier hit" : "popup-tier"} data-testid="popup-tier">
                  <span className="popup-tier-label">{tier.label || tier.tag}</span>
                  <span className="strong">${tier.amount.toFixed(2)}</span>
                  {tier.has_probability && <span className="muted small">{`${Math.round(tier.probability * 10000) / 100}%`}</span>}
                  {tier.is_hit && (
                    <Badge tone="warning" data-testid="popup-tier-hit">
                      {t("dashboard.popup.hit")}
                    </Badge>
                  )}
                </div>
              ))}
              {pool.length > TIERS_AT_FIRST && (
                <Button variant="link" size="sm" data-testid="popup-tiers-toggle" onClick={() => setAllTiers(!allTiers)}>
                  {allTiers ? t("dashboard.popup.hideDetails") : t("dashboard.popup.viewAllTiers", { count: pool.length })}
                </Button>
              )}
            </div>
          )}
        </Card>
      )}
    </Dialog>
  );
}
