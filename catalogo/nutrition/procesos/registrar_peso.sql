INSERT INTO nutrition_peso_corporal (peso, grasaCorporal, musculo, fecha)
VALUES (
  :peso,
  :grasa_corporal,
  :musculo,
  COALESCE(:fecha_ms, CAST(strftime('%s', 'now') AS INTEGER) * 1000)
)
RETURNING id, peso, grasaCorporal AS grasa_corporal, musculo, fecha AS fecha_ms;
