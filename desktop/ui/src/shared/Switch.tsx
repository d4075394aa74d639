// The on/off toggle shared by the settings views.
export interface SwitchProps {
  on: boolean;
  onChange: (on: boolean) => void;
  label: string;
  small?: boolean;
  disabled?: boolean;
}

export function Switch({ on, onChange, label, small = false, disabled = false }: SwitchProps) {
  const track = small ? "h-[18px] w-8" : "h-[22px] w-10";
  const knob = small ? "h-3.5 w-3.5" : "h-[18px] w-[18px]";
  // The knob stands 2 px from either end of the track.
  const travel = small ? "translate-x-[14px]" : "translate-x-[18px]";
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      aria-label={label}
      disabled={disabled}
      onClick={() => onChange(!on)}
      className={`relative inline-flex shrink-0 items-center rounded-full transition-colors ${track} ${
        on ? "bg-accent" : "bg-line"
      } ${disabled ? "cursor-not-allowed opacity-40" : "cursor-pointer"}`}
    >
      <span
        className={`absolute left-[2px] rounded-full bg-white shadow transition-transform ${knob} ${on ? travel : "translate-x-0"}`}
      />
    </button>
  );
}
