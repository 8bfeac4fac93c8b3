// A component's own user of the maps model, alive while the component is shown.
import { useEffect, useReducer, useState } from "react";
import { MapsModelUser } from "./mapsModel";

export function useMapsModel(): MapsModelUser {
  const [, changed] = useReducer((n: number) => n + 1, 0);
  const [user] = useState(() => new MapsModelUser(changed));
  useEffect(() => () => user.leave(), [user]);
  return user;
}
