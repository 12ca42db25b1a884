-- Crea o reemplaza el horario del día. Las horas se guardan como HH:MM:SS; una
-- hora que no se entiende se guarda tal cual para que la rechace la regla.
INSERT INTO consultorio_horario (dia, activo, hora_inicio, hora_fin)
VALUES (
  :dia,
  COALESCE(:activo, 1),
  COALESCE(time(COALESCE(trim(:hora_inicio), '09:00')), trim(:hora_inicio)),
  COALESCE(time(COALESCE(trim(:hora_fin), '18:00')), trim(:hora_fin))
)
ON CONFLICT (dia) DO UPDATE SET
  activo = excluded.activo,
  hora_inicio = excluded.hora_inicio,
  hora_fin = excluded.hora_fin
RETURNING dia, activo, hora_inicio, hora_fin;
